// One of the speaker's outputs, as the table in outputs.cpp lists them: how
// TONARELLO_AUDIO names it, what it opens, its sink, the descriptor a child
// keeps for it and how a crash silences it. Each output's file defines its
// row; nothing else needs to know of it.
#pragma once

#include <memory>
#include <string>

#include "speaker_out.h"
#include "synth.h"

namespace tonarello {

struct clock_state;
struct device_state;
struct pcspkr_state;
struct recording_state;

// What a program's outputs are made from: its parts of the segment.
struct output_parts {
  speaker_state& speaker;
  recording_state& recording;
  pcspkr_state& pcspkr;
  const clock_state& clock;
  // In the shared mapping (a child's live segment), where the device's
  // queue lives.
  device_state& device;
};

// How the top program that chose an output sets it up.
struct output_setup {
  int fd = -1;  // the file or device opened for it (-1: none)
  bool virtual_clock = false;
  float amplitude = 0;
  speaker_model speaker = speaker_model::ideal;  // the synthesiser's, where it has one
};

struct output {
  // TONARELLO_AUDIO's word for it; with takes_path, followed by ':' and the
  // file it writes, which the top program checks and makes with its other
  // files.
  const char* word;
  bool takes_path;
  // It is loaded from beside the program (the device's modules): a program
  // that cannot tell where it lives goes without it, under the real clock.
  bool needs_own_folder;
  // For the top program that chose it, at the checks: opens its device
  // into fd. False, with why, when it cannot. Null: it opens none.
  bool (*open_device)(int& fd, std::string& why);
  // For the top program that chose it: sets it up. Null: nothing to do.
  void (*begin)(const output_parts& parts, const output_setup& setup);
  // This program's sink, or null when it has none of this output. A child
  // has those its parent's segment names; chosen: the top program chose
  // this output. owns_outputs: the program started by no TONARELLO parent.
  std::unique_ptr<speaker_sink> (*sink)(const output_parts& parts, bool owns_outputs, bool chosen);
  // The descriptor a child keeps open for it; -1: none. Null: it has none.
  int (*child_keeps)(const output_parts& parts);
  // Silences it after a crash, with async-signal-safe calls only. Null: it
  // falls silent with the process.
  void (*silence_after_crash)();
};

}  // namespace tonarello

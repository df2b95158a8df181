// One of the speaker's outputs, as an edition's table lists them (the
// terminal edition's posix/sound/output_table.cpp): how TONARELLO_AUDIO names it, what it opens,
// its sink, the descriptor a child keeps for it, how a crash silences it, and its part of the
// segment a program shares with its child. Each output's file defines its row, and its part is
// plain data that only its own calls know: the table's functions (outputs.h) go through the rows,
// so that neither the run nor the segment names an output or its state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "score_clock.h"
#include "speaker_out.h"
#include "synth.h"

namespace tonarello {

struct output;

// Where the part of output o lies in a program's outputs' area: own is the
// area of the program's copy of the segment, live that of the shared
// mapping, where a part that lives in the mapping only is. Null when o
// keeps no part.
void* output_part(const output& o, unsigned char* own, unsigned char* live);

// What a program's outputs are made from: the speaker and the clock of its
// segment, and the outputs' areas of its copy and of the shared mapping.
struct output_parts {
  speaker_state& speaker;
  const clock_state& clock;
  unsigned char* own;
  unsigned char* live;

  // Output o's own part, of the type its file gives it.
  template <class State>
  State& of(const output& o) const {
    return *static_cast<State*>(output_part(o, own, live));
  }
};

// How the top program that chose an output sets it up.
struct output_setup {
  int fd = -1;  // the file or device opened for it (-1: none)
  bool virtual_clock = false;
  float amplitude = 0;
  speaker_model speaker = speaker_model::ideal;  // the synthesiser's, where it has one
};

// An output's part of the segment: plain data of `bytes` bytes, aligned to
// `align`, that a child goes on from and hands back (bytes 0: it keeps
// none, and the calls are null). Any process of the same user could have
// written it, so each call that reads another program's part checks it.
struct output_state {
  size_t bytes;
  size_t align;
  // It lives in the shared mapping only and is never copied (what the
  // programs and a thread of the top program share as they run): checked
  // as a child adopts the segment, never handed back.
  bool mapping_only;
  // Makes a fresh part at `at` (bytes of zeros) for a top program.
  void (*make)(void* at);
  // Whether a part another process wrote is one this output's calls could
  // have left: a child adopts a segment only when every part passes.
  bool (*valid)(const void* part);
  // Whether the part a child handed back (back) goes on from the program's
  // own (own): the same descriptors, and what it carries gone no
  // backwards. Null for a part that lives in the mapping only.
  bool (*follows)(const void* own, const void* back);
  // After a child ended, at ended_ns of score time: takes over what it
  // handed back (back; null when the segment's hand-back was refused, then
  // the output goes on from what own holds). Null: what back holds, if
  // anything, is copied over own.
  void (*take_back)(void* own, const void* back, int64_t ended_ns);
  // The first error on the file it writes (errno), of this program or of a
  // child, which the top program reports at its end with file_what and the
  // file's path; 0: none. Null: it writes no file.
  int (*end_error)(const void* part);
};

// A part of type State, made as its default constructor makes it.
template <class State>
void make_part(void* at) {
  new (at) State();
}

struct output {
  // TONARELLO_AUDIO's word for it; with takes_path, followed by ':' and the
  // file it writes, which the top program checks and makes with its other
  // files.
  const char* word;
  bool takes_path;
  // What the file it writes is called in messages ("cannot write the
  // recording ..."); null for one that takes no path.
  const char* file_what;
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
  // Its part of the segment.
  output_state state;
};

// The row of an output that keeps no part of the segment.
constexpr output_state no_state = {0, 1, false, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace tonarello

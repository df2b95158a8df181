// The TONARELLO_ environment variables, read once at start:
//   TONARELLO_AUDIO  the output's word (sound/output_table.cpp): auto
//                    (default) | none | pcspkr | wav:PATH | null
//   TONARELLO_CLOCK  real (default) | virtual
//   TONARELLO_SPEAKER  ideal (default) | cone: how the speaker's voice is
//                    heard (core/synth.h); the top program's choice rules
//                    its children, whose sound goes through its outputs
//   TONARELLO_TRACE  PATH of the call trace (unset or empty: none)
//   TONARELLO_MIDI   off | NAME: the MIDI sources the menu program reads
//                    (unset or empty: every one; NAME: those whose name
//                    holds it, in any case; midi_input.h)
// and COLORTERM (truecolor or 24bit: exact colours).
#pragma once

#include <string>

#include "sound/output.h"

namespace tonarello {

struct settings {
  // The output TONARELLO_AUDIO names (sound/outputs.h), the file it writes
  // where it takes one, and the file or device opened for it (the top
  // program's only).
  const output* audio = nullptr;
  std::string audio_path;
  int audio_fd = -1;
  bool virtual_clock = false;
  speaker_model speaker = speaker_model::ideal;
  std::string trace_path;
  int trace_fd = -1;  // the top program's, opened for appending
  bool truecolor = false;
  // Whether MIDI is read, and the part of a source's name asked for (empty:
  // every source).
  bool midi = true;
  std::string midi_name;
};

// Reads the environment. False, with one line saying why, when a value is
// not understood.
bool read_settings(settings& out, std::string& error);

// For the top program, which makes the files: opens the PC speaker and
// checks that the files can be written or made, without opening, creating
// or truncating any, so that a run refused here or by any later check
// leaves every file as it was. False, with one line saying why, when one
// cannot be written, or when the output's file (the recording) and the
// trace are one file (under one name or two, through a link, not there
// yet).
bool check_files(settings& cfg, std::string& error);
// Once nothing else can refuse the run: opens the recording and the trace
// as a shell's > would and empties them. False, with one line saying why,
// when one cannot be opened (the kernel may refuse what the checks could
// not see), when they turn out to be one file after all, or when another
// run is recording into the same file (each run holds a lock on its
// recording); both are then left as they were. Where standard output
// is one of them (a file or a pipe, not a terminal), it is given
// /dev/null in its place, so that nothing else goes into them.
bool create_files(settings& cfg, std::string& error);

}  // namespace tonarello

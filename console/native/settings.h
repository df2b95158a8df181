// The TONARELLO_ environment variables, read once at start, and what they
// choose; the same words for every native edition:
//   TONARELLO_AUDIO  the output's word, from the edition's table of
//                    outputs (outputs.h; the terminal edition's: auto
//                    (default) | none | pcspkr | wav:PATH | null)
//   TONARELLO_CLOCK  real (default) | virtual
//   TONARELLO_SPEAKER  ideal (default) | cone: how the speaker's voice is
//                    heard (core/synth.h); the top program's choice rules
//                    its children, whose sound goes through its outputs
//   TONARELLO_TRACE  PATH of the call trace (unset or empty: none)
//   TONARELLO_MIDI   off | NAME: the MIDI sources the menu program reads
//                    (unset or empty: every one; NAME: those whose name
//                    holds it, in any case)
// and COLORTERM (truecolor or 24bit: exact colours). The files they name
// are the platform's to check and make (posix/files.h).
#pragma once

#include <string>

#include "output.h"

namespace tonarello {

struct settings {
  // The output TONARELLO_AUDIO names (outputs.h), the file it writes where
  // it takes one, and the file or device opened for it (the top program's
  // only).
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

// The environment's value of a name, or null where it has none.
using environment = const char* (*)(const char* name);

// Reads the settings from env. False, with one line saying why, when a
// value is not understood.
bool read_settings(settings& out, std::string& error, environment env);

}  // namespace tonarello

// The TONARELLO_ environment variables on Windows, read once at start, with
// the meanings they have in the terminal edition:
//   TONARELLO_AUDIO  auto (default: the audio device) | none | null | wav:PATH
//   TONARELLO_CLOCK  real (default) | virtual
//   TONARELLO_SPEAKER  ideal (default) | cone
//   TONARELLO_TRACE  PATH of the call trace (unset or empty: none)
// and COLORTERM (truecolor or 24bit: exact colours). This edition has no
// PC speaker of its own: pcspkr is refused.
#pragma once

#include <string>

#include "synth.h"

namespace tonarello {

enum class win_audio { device, none, null, wav };

struct win_settings {
  win_audio audio = win_audio::device;
  std::string audio_path;
  bool virtual_clock = false;
  speaker_model speaker = speaker_model::ideal;
  std::string trace_path;
  bool truecolor = false;
};

// False, with one line saying why, when a value is not understood.
bool read_win_settings(win_settings& out, std::string& error);

}  // namespace tonarello

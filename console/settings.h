// The TONARELLO_ environment variables, read once at start:
//   TONARELLO_AUDIO  auto (default) | none | wav:PATH | pcspkr
//   TONARELLO_CLOCK  real (default) | virtual
//   TONARELLO_TRACE  PATH of the call trace (unset or empty: none)
// and COLORTERM (truecolor or 24bit: exact colours).
#pragma once

#include <string>

namespace tonarello {

enum class audio_choice { automatic, none, wav, pcspkr };

// The Linux PC speaker's input device.
constexpr const char* pcspkr_device = "/dev/input/by-path/platform-pcspkr-event-spkr";

struct settings {
  audio_choice audio = audio_choice::automatic;
  std::string wav_path;
  int wav_fd = -1;     // opened for the top program only
  int pcspkr_fd = -1;  // likewise
  bool virtual_clock = false;
  std::string trace_path;
  bool truecolor = false;
};

// Reads the environment; with open_files, also creates the WAV file. False,
// with one line saying why, when a value is not understood or the file
// cannot be made.
bool read_settings(settings& out, std::string& error, bool open_files);

}  // namespace tonarello

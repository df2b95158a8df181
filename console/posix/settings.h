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
  int trace_fd = -1;  // the top program's, opened for appending
  bool truecolor = false;
};

// Reads the environment. False, with one line saying why, when a value is
// not understood.
bool read_settings(settings& out, std::string& error);

// For the top program, which makes the files: opens the PC speaker and
// checks that the files can be written or made, without opening, creating
// or truncating any, so that a run refused here or by any later check
// leaves every file as it was. False, with one line saying why, when one
// cannot be written.
bool check_files(settings& cfg, std::string& error);
// Once nothing else can refuse the run: opens the recording and the trace
// as a shell's > would and empties them. False, with one line saying why,
// when one cannot be opened (the kernel may refuse what the checks could
// not see); both are then left as they were.
bool create_files(settings& cfg, std::string& error);

}  // namespace tonarello

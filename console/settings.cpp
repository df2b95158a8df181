/*
 * Turns environment text into settings gathered in a local copy, which reaches the caller only
 * when everything has succeeded. The values are parsed first and the files opened last, so a
 * misspelt clock is refused before an existing recording is emptied. An unset or empty variable
 * leaves its default in place.
 */
#include "settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tonarello {

bool read_settings(settings& out, std::string& error, bool open_files) {
  settings s;
  if (const char* audio = std::getenv("TONARELLO_AUDIO"); audio && *audio) {
    const std::string value = audio;
    if (value == "auto") {
      s.audio = audio_choice::automatic;
    } else if (value == "none") {
      s.audio = audio_choice::none;
    } else if (value == "pcspkr") {
      s.audio = audio_choice::pcspkr;
    } else if (value.rfind("wav:", 0) == 0 && value.size() > 4) {
      // A bare "wav:" fails the size test and ends in the error below; "wav:a.wav" gives the path
      // "a.wav".
      s.audio = audio_choice::wav;
      s.wav_path = value.substr(4);
    } else {
      error = "TONARELLO_AUDIO must be auto, none, pcspkr or wav:PATH, not \"" + value + "\"";
      return false;
    }
  }
  if (const char* clock = std::getenv("TONARELLO_CLOCK"); clock && *clock) {
    const std::string value = clock;
    if (value == "virtual") {
      s.virtual_clock = true;
    } else if (value != "real") {
      error = "TONARELLO_CLOCK must be real or virtual, not \"" + value + "\"";
      return false;
    }
  }
  if (const char* trace = std::getenv("TONARELLO_TRACE"); trace && *trace) s.trace_path = trace;
  if (const char* colorterm = std::getenv("COLORTERM"))
    s.truecolor = std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0;
  if (open_files && s.audio == audio_choice::wav) {
    // O_TRUNC empties a recording already at this path as soon as it is opened, which is why
    // open_files must be false for a caller that only wants the values.
    s.wav_fd = open(s.wav_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (s.wav_fd < 0) {
      error = "cannot write the recording " + s.wav_path + ": " + std::strerror(errno);
      return false;
    }
  }
  if (open_files && s.audio == audio_choice::pcspkr) {
    s.pcspkr_fd = open(pcspkr_device, O_WRONLY | O_CLOEXEC);
    if (s.pcspkr_fd < 0) {
      error = std::string("cannot use the PC speaker ") + pcspkr_device + ": " +
              std::strerror(errno) +
              (errno == ENOENT ? " (no pcspkr driver: try modprobe pcspkr)" : "");
      return false;
    }
  }
  out = s;
  return true;
}

}  // namespace tonarello

#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tonarello {

namespace {

constexpr int file_flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;

// Opens path for writing if it exists; if it does not, checks that its
// folder takes a new file.
bool open_existing(const std::string& path, int extra_flags, int& fd, bool& missing,
                   std::string& why) {
  fd = open(path.c_str(), file_flags | extra_flags);
  missing = false;
  if (fd >= 0) return true;
  if (errno != ENOENT) {
    why = std::strerror(errno);
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    why = std::strerror(errno);
    return false;
  }
  missing = true;
  return true;
}

}  // namespace

bool read_settings(settings& out, std::string& error) {
  settings cfg;
  if (const char* audio = std::getenv("TONARELLO_AUDIO"); audio && *audio) {
    const std::string value = audio;
    if (value == "auto") {
      cfg.audio = audio_choice::automatic;
    } else if (value == "none") {
      cfg.audio = audio_choice::none;
    } else if (value == "pcspkr") {
      cfg.audio = audio_choice::pcspkr;
    } else if (value.rfind("wav:", 0) == 0 && value.size() > 4) {
      cfg.audio = audio_choice::wav;
      cfg.wav_path = value.substr(4);
    } else {
      error = "TONARELLO_AUDIO must be auto, none, pcspkr or wav:PATH, not \"" + value + "\"";
      return false;
    }
  }
  if (const char* clock = std::getenv("TONARELLO_CLOCK"); clock && *clock) {
    const std::string value = clock;
    if (value == "virtual") {
      cfg.virtual_clock = true;
    } else if (value != "real") {
      error = "TONARELLO_CLOCK must be real or virtual, not \"" + value + "\"";
      return false;
    }
  }
  if (const char* trace = std::getenv("TONARELLO_TRACE"); trace && *trace) cfg.trace_path = trace;
  if (const char* colorterm = std::getenv("COLORTERM"))
    cfg.truecolor =
        std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0;
  out = cfg;
  return true;
}
bool check_files(settings& cfg, std::string& error) {
  std::string why;
  if (cfg.audio == audio_choice::wav &&
      !open_existing(cfg.wav_path, 0, cfg.wav_fd, cfg.wav_missing, why)) {
    error = "cannot write the recording " + cfg.wav_path + ": " + why;
    return false;
  }
  if (!cfg.trace_path.empty() &&
      !open_existing(cfg.trace_path, O_APPEND, cfg.trace_fd, cfg.trace_missing, why)) {
    error = "cannot write the trace " + cfg.trace_path + ": " + why;
    return false;
  }
  if (cfg.audio == audio_choice::pcspkr) {
    cfg.pcspkr_fd = open(pcspkr_device, O_WRONLY | O_CLOEXEC);
    if (cfg.pcspkr_fd < 0) {
      error = std::string("cannot use the PC speaker ") + pcspkr_device + ": " +
              std::strerror(errno) +
              (errno == ENOENT ? " (no pcspkr driver: try modprobe pcspkr)" : "");
      return false;
    }
  }
  return true;
}

bool create_files(settings& cfg, std::string& error) {
  // The new files first: a failure here has emptied nothing yet.
  if (cfg.wav_missing) {
    cfg.wav_fd = open(cfg.wav_path.c_str(), file_flags | O_CREAT, 0644);
    if (cfg.wav_fd < 0) {
      error = "cannot write the recording " + cfg.wav_path + ": " + std::strerror(errno);
      return false;
    }
  }
  if (cfg.trace_missing) {
    cfg.trace_fd = open(cfg.trace_path.c_str(), file_flags | O_APPEND | O_CREAT, 0644);
    if (cfg.trace_fd < 0) {
      error = "cannot write the trace " + cfg.trace_path + ": " + std::strerror(errno);
      return false;
    }
  }
  // Both start afresh; a device or a pipe has nothing to empty.
  struct stat st;
  for (const int fd : {cfg.wav_fd, cfg.trace_fd})
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
      error = std::string("cannot empty ") + (fd == cfg.wav_fd ? cfg.wav_path : cfg.trace_path) +
              ": " + std::strerror(errno);
      return false;
    }
  return true;
}

}  // namespace tonarello

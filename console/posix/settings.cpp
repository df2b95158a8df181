#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sound/outputs.h"

namespace tonarello {

namespace {

constexpr int file_flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;

// Whether path could be opened for writing, or made, without opening it:
// nothing is made or emptied before every check has passed.
bool writable(const std::string& path, std::string& why) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      why = std::strerror(EISDIR);
      return false;
    }
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      why = std::strerror(errno);
      return false;
    }
    return true;
  }
  if (errno != ENOENT) {
    why = std::strerror(errno);
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// Opens path as a shell's > does, with O_CREAT, so that the kernel's
// protections of files in sticky folders (protected_regular,
// protected_fifos) apply; but empties nothing. made: the file was not there
// and this call made it.
int open_as_shell(const std::string& path, int extra_flags, bool& made) {
  made = false;
  for (;;) {
    int fd = open(path.c_str(), file_flags | extra_flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      made = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open(path.c_str(), file_flags | extra_flags | O_CREAT, 0666);
    // Removed in between: made by the next try, then.
    if (fd >= 0 || errno != ENOENT) return fd;
  }
}

}  // namespace

bool read_settings(settings& out, std::string& error) {
  settings cfg;
  cfg.audio = output_named(std::getenv("TONARELLO_AUDIO"), cfg.audio_path, error);
  if (!cfg.audio) return false;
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
  if (cfg.audio->takes_path && !writable(cfg.audio_path, why)) {
    error = "cannot write the recording " + cfg.audio_path + ": " + why;
    return false;
  }
  if (!cfg.trace_path.empty() && !writable(cfg.trace_path, why)) {
    error = "cannot write the trace " + cfg.trace_path + ": " + why;
    return false;
  }
  // The output's device (the PC speaker's), opened now: a run that cannot
  // have it is refused before any file is made.
  return !cfg.audio->open_device || cfg.audio->open_device(cfg.audio_fd, error);
}

bool create_files(settings& cfg, std::string& error) {
  struct file {
    const std::string* path;
    const char* what;
    int flags;
    int* fd;
    bool made = false;
  };
  file files[2] = {{&cfg.audio_path, "recording", 0, &cfg.audio_fd},
                   {&cfg.trace_path, "trace", O_APPEND, &cfg.trace_fd}};
  const bool wanted[2] = {cfg.audio->takes_path, !cfg.trace_path.empty()};
  // Both are open before either is emptied: when one cannot be opened, the
  // other is left as it was, and a file made here is taken away again.
  auto give_back = [&](const std::string& why) {
    for (file& f : files) {
      if (*f.fd < 0) continue;
      close(*f.fd);
      *f.fd = -1;
      if (f.made) unlink(f.path->c_str());
    }
    error = why;
    return false;
  };
  for (int i = 0; i < 2; ++i) {
    if (!wanted[i]) continue;
    file& f = files[i];
    *f.fd = open_as_shell(*f.path, f.flags, f.made);
    if (*f.fd < 0)
      return give_back(std::string("cannot write the ") + f.what + " " + *f.path + ": " +
                       std::strerror(errno));
  }
  // Both start afresh, as after a shell's >; a device or a pipe has
  // nothing to empty.
  struct stat st;
  for (const file& f : files)
    if (*f.fd >= 0 && fstat(*f.fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(*f.fd, 0) != 0)
      return give_back(std::string("cannot empty ") + *f.path + ": " + std::strerror(errno));
  return true;
}

}  // namespace tonarello

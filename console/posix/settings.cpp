#include "settings.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sound/outputs.h"

namespace tonarello {

namespace {

constexpr int file_flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;

// The folder a path's last part lies in, as a path.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Whether a and b are one file that keeps or carries what is written to it:
// a regular file, a pipe or a socket, not a device (a terminal or /dev/null
// keeps nothing that two writers could spoil).
bool one_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && !S_ISCHR(a.st_mode);
}

// Where a path leads, for telling whether two paths name one file: the file
// itself where it is there, else the place it would be made at, with no
// link in its folders (a link that leads nowhere yet makes its target).
struct place {
  bool there = false;
  struct stat st = {};
  std::string made_at;
};

place place_of(const std::string& path) {
  place p;
  if (stat(path.c_str(), &p.st) == 0) {
    p.there = true;
    return p;
  }
  std::string at = path;
  char text[PATH_MAX];
  for (int links = 0; links < 40; ++links) {
    const ssize_t n = readlink(at.c_str(), text, sizeof text);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof text)) break;
    const std::string target(text, static_cast<size_t>(n));
    if (target[0] == '/') {
      at = target;
    } else {
      at = folder_of(at);
      at += '/';
      at += target;
    }
  }
  const std::string name = at.substr(at.rfind('/') + 1);
  p.made_at = realpath(folder_of(at).c_str(), text) ? std::string(text) + "/" + name : at;
  return p;
}

bool same_place(const std::string& a, const std::string& b) {
  const place pa = place_of(a);
  const place pb = place_of(b);
  if (pa.there != pb.there) return false;
  return pa.there ? one_file(pa.st, pb.st) : pa.made_at == pb.made_at;
}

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
  if (faccessat(AT_FDCWD, folder_of(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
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

std::string one_file_error(const settings& cfg) {
  return "cannot write the trace " + cfg.trace_path + ": it is the same file as the " +
         cfg.audio->file_what + " " + cfg.audio_path;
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
  if (const char* speaker = std::getenv("TONARELLO_SPEAKER");
      speaker && *speaker && !speaker_model_named(speaker, cfg.speaker)) {
    error = std::string("TONARELLO_SPEAKER must be ideal or cone, not \"") + speaker + "\"";
    return false;
  }
  if (const char* trace = std::getenv("TONARELLO_TRACE"); trace && *trace) cfg.trace_path = trace;
  if (const char* midi = std::getenv("TONARELLO_MIDI"); midi && *midi) {
    cfg.midi = std::strcmp(midi, "off") != 0;
    if (cfg.midi) cfg.midi_name = midi;
  }
  if (const char* colorterm = std::getenv("COLORTERM"))
    cfg.truecolor =
        std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0;
  out = cfg;
  return true;
}
bool check_files(settings& cfg, std::string& error) {
  std::string why;
  if (cfg.audio->takes_path && !writable(cfg.audio_path, why)) {
    error =
        std::string("cannot write the ") + cfg.audio->file_what + " " + cfg.audio_path + ": " + why;
    return false;
  }
  if (!cfg.trace_path.empty() && !writable(cfg.trace_path, why)) {
    error = "cannot write the trace " + cfg.trace_path + ": " + why;
    return false;
  }
  // Each would spoil the other: the trace's lines among the samples, the
  // recording's header over the first lines.
  if (cfg.audio->takes_path && !cfg.trace_path.empty() &&
      same_place(cfg.audio_path, cfg.trace_path)) {
    error = one_file_error(cfg);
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
  file files[2] = {{&cfg.audio_path, cfg.audio->file_what, 0, &cfg.audio_fd},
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
  struct stat st[2] = {};
  for (int i = 0; i < 2; ++i)
    if (*files[i].fd >= 0 && fstat(*files[i].fd, &st[i]) != 0)
      return give_back(std::string("cannot write the ") + files[i].what + " " + *files[i].path +
                       ": " + std::strerror(errno));
  // What the checks saw may have changed since.
  if (wanted[0] && wanted[1] && one_file(st[0], st[1])) return give_back(one_file_error(cfg));
  // Another run that records into the same file (the one output that
  // takes a path records) holds it for as long as it does (the lock goes with the descriptor to a
  // child, and away with the last one closed).
  if (wanted[0] && S_ISREG(st[0].st_mode) && flock(cfg.audio_fd, LOCK_EX | LOCK_NB) != 0 &&
      errno == EWOULDBLOCK)
    return give_back(std::string("cannot write the ") + cfg.audio->file_what + " " +
                     cfg.audio_path + ": another run is recording into it");
  // Where standard output is one of them (not a terminal: a file or a
  // pipe), it takes nothing but what they hold: the program's own text
  // (a player's credit line) goes nowhere, as with no standard output.
  struct stat out;
  bool quiet_output = false;
  if (fstat(STDOUT_FILENO, &out) == 0)
    for (int i = 0; i < 2; ++i) quiet_output = quiet_output || (wanted[i] && one_file(st[i], out));
  const int null_fd = quiet_output ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  if (quiet_output && null_fd < 0)
    return give_back(std::string("cannot open /dev/null: ") + std::strerror(errno));
  // Both start afresh, as after a shell's >; a device or a pipe has
  // nothing to empty.
  for (int i = 0; i < 2; ++i)
    if (*files[i].fd >= 0 && S_ISREG(st[i].st_mode) && ftruncate(*files[i].fd, 0) != 0) {
      if (null_fd >= 0) close(null_fd);
      return give_back(std::string("cannot empty ") + *files[i].path + ": " + std::strerror(errno));
    }
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  return true;
}

}  // namespace tonarello

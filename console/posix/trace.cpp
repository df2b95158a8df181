#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace tonarello {

// An errno: the kernel's are all below 4096.
bool trace_state_valid(const trace_state& t) { return t.error >= 0 && t.error < 4096; }

trace_file::~trace_file() {
  if (fd_ >= 0) close(fd_);
}

bool trace_file::open(const char* path) {
  fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void trace_file::adopt(int fd) { fd_ = fd; }

void trace_file::write_line(const std::string& text) {
  if (fd_ < 0 || text.empty()) return;
  const std::string line = text + '\n';
  // One write per line, appended: the lines of a parent and its child
  // interleave in the order the calls happened.
  ssize_t w;
  do {
    w = write(fd_, line.data(), line.size());
  } while (w < 0 && errno == EINTR);
  if (w != static_cast<ssize_t>(line.size()) && error_ == 0) error_ = w < 0 ? errno : ENOSPC;
}

}  // namespace tonarello

#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "tty/write_all.h"

namespace tonarello {

// An errno: the kernel's are all below 4096.
bool trace_state_valid(const trace_state& t) { return t.error >= 0 && t.error < 4096; }

trace_file::~trace_file() {
  if (fd_ >= 0) close(fd_);
}

bool trace_file::open(const char* path) {
  fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  return fd_ >= 0;
}

void trace_file::adopt(int fd) { fd_ = fd; }

void trace_file::write_line(const std::string& text) {
  if (fd_ < 0 || text.empty()) return;
  const std::string line = text + '\n';
  // One write per line, appended: the lines of a parent and its child
  // interleave in the order the calls happened. Told to end, the program
  // is not held by a reader that stopped reading (write_all.h).
  errno = 0;
  if (write_all(fd_, line.data(), line.size()) != line.size() && error_ == 0)
    error_ = errno != 0 ? errno : ENOSPC;
}

}  // namespace tonarello

/*
 * Formats one line of text per call and appends it to a descriptor the tracer owns and closes at
 * its end. Without a descriptor, line does nothing. A failed write does not stop the program; the
 * first error is kept for the caller to ask about.
 */
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tonarello {

tracer::~tracer() {
  if (fd_ >= 0) close(fd_);
}

bool tracer::open(const char* path, const std::string& program) {
  fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  program_ = program;
  return fd_ >= 0;
}

void tracer::adopt(int fd, const std::string& program) {
  fd_ = fd;
  program_ = program;
}

std::string trace_text(double time_ms, bool integer_ms, const std::string& program,
                       const char* call, long argument) {
  char buf[160];
  int n = integer_ms ? std::snprintf(buf, sizeof buf, "%lld %s %s", static_cast<long long>(time_ms),
                                     program.c_str(), call)
                     : std::snprintf(buf, sizeof buf, "%.3f %s %s", time_ms, program.c_str(), call);
  // snprintf returns the length the full text would have had, so n can pass the buffer's size. The
  // argument is then skipped and n is cut to 159, the most that 160 bytes hold beside the
  // terminating null.
  if (argument >= 0 && n > 0 && n < static_cast<int>(sizeof buf))
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), " %ld", argument);
  if (n <= 0) return std::string();
  if (n >= static_cast<int>(sizeof buf)) n = static_cast<int>(sizeof buf) - 1;
  return std::string(buf, static_cast<size_t>(n));
}

void tracer::line(double time_ms, bool integer_ms, const char* call, long argument) const {
  if (fd_ < 0) return;
  std::string text = trace_text(time_ms, integer_ms, program_, call, argument);
  if (text.empty()) return;
  text += '\n';
  // One write per line, appended: the lines of a parent and its child
  // interleave in the order the calls happened.
  ssize_t w;
  do {
    w = write(fd_, text.data(), text.size());
  } while (w < 0 && errno == EINTR);
  // A short write sets no errno, so it is recorded as ENOSPC.
  if (w != static_cast<ssize_t>(text.size()) && error_ == 0) error_ = w < 0 ? errno : ENOSPC;
}

}  // namespace tonarello

#include "write_all.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "signals.h"

namespace tonarello {
namespace {

ssize_t write_at(int fd, const unsigned char* p, size_t n, off_t offset) {
  return offset >= 0 ? pwrite(fd, p, n, offset) : write(fd, p, n);
}

}  // namespace

size_t write_all(int fd, const void* p, size_t n, off_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  size_t done = 0;
  while (done < n) {
    const off_t at = offset >= 0 ? offset + off_t(done) : -1;
    if (terminate_pending()) {
      // A blocked write was interrupted by the signal, or by the watchdog
      // after it: told to end, the program writes only what is taken now.
      errno = 0;
      done += write_now(fd, bytes + done, n - done, at);
      // Left out, rather than failed.
      if (done < n && (errno == 0 || errno == EAGAIN)) errno = EINTR;
      break;
    }
    const ssize_t w = write_at(fd, bytes + done, n - done, at);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      struct pollfd ready = {fd, POLLOUT, 0};
      poll(&ready, 1, 100);
    } else {
      break;  // the descriptor is gone or full: nothing more goes out
    }
  }
  return done;
}

size_t write_now(int fd, const void* p, size_t n, off_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  const int flags = fcntl(fd, F_GETFL);
  const bool switched = flags >= 0 && !(flags & O_NONBLOCK);
  if (switched) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  size_t done = 0;
  int error = 0;
  while (done < n) {
    const ssize_t w = write_at(fd, bytes + done, n - done, offset >= 0 ? offset + off_t(done) : -1);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = w < 0 ? errno : 0;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (switched) fcntl(fd, F_SETFL, flags);
  if (done < n) errno = error;
  return done;
}

}  // namespace tonarello

/*
 * Loops until the buffer is out, and after a failed try lets errno choose between trying again at
 * once, waiting for room and stopping with a short count.
 */
#include "write_all.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace tonarello {

size_t write_all(int fd, const void* p, size_t n, off_t offset, bool (*give_up)()) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  size_t done = 0;
  while (done < n) {
    if (give_up && give_up()) break;
    const ssize_t w = offset >= 0 ? pwrite(fd, bytes + done, n - done, offset + off_t(done))
                                  : write(fd, bytes + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      struct pollfd ready = {fd, POLLOUT, 0};
      // The 100 ms limit brings the loop back to give_up even when room never comes.
      poll(&ready, 1, 100);
    } else {
      break;  // the descriptor is gone or full: nothing more goes out
    }
  }
  return done;
}

}  // namespace tonarello

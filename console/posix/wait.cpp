/*
 * Waits once on a set of sources, each with a descriptor, a deadline or both, and calls the
 * handlers of those that are due. Deadlines already passed are handled first, without polling;
 * otherwise ppoll sleeps until a descriptor or the earliest deadline is ready. Handlers run inside
 * the loop over sources, so they must not change that vector.
 */
#include "wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"

namespace tonarello {
namespace {

// The waits' absolute timer, made at the first wait with a deadline; -1
// where none can be had.
int timer_fd() {
  static const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  return fd;
}

bool arm_timer(int64_t deadline_ns) {
  if (timer_fd() < 0) return false;
  struct itimerspec its = {};
  its.it_value = to_timespec(deadline_ns);
  // An all-zero time would disarm the timer, but wait_once arms it only for a deadline still ahead
  // of the clock.
  return timerfd_settime(timer_fd(), TFD_TIMER_ABSTIME, &its, nullptr) == 0;
}

void handle_deadlines(const std::vector<wait_source>& sources) {
  const int64_t now_ns = monotonic_ns();
  // Zero tells a handler its deadline came; one whose descriptor was ready too is called twice.
  for (const wait_source& s : sources)
    if (s.deadline_ns >= 0 && now_ns >= s.deadline_ns) s.handler(0);
}

}  // namespace

wait_outcome wait_once(const std::vector<wait_source>& sources) {
  int64_t first_ns = -1;
  for (const wait_source& s : sources)
    if (s.deadline_ns >= 0 && (first_ns < 0 || s.deadline_ns < first_ns)) first_ns = s.deadline_ns;
  if (first_ns >= 0 && first_ns <= monotonic_ns()) {
    handle_deadlines(sources);
    return wait_outcome::handled;
  }
  std::vector<struct pollfd> fds;
  for (const wait_source& s : sources)
    if (s.fd >= 0) fds.push_back({s.fd, POLLIN, 0});
  const bool on_timer = first_ns >= 0 && arm_timer(first_ns);
  if (on_timer) fds.push_back({timer_fd(), POLLIN, 0});
  struct timespec ts = {};
  const struct timespec* timeout = nullptr;
  if (first_ns >= 0 && !on_timer) {
    const int64_t left_ns = first_ns - monotonic_ns();
    // The deadline may pass meanwhile, and ppoll refuses a negative timeout.
    ts = to_timespec(left_ns < 0 ? 0 : left_ns);
    timeout = &ts;
  }
  const int n = ppoll(fds.data(), fds.size(), timeout, nullptr);
  if (n < 0 && errno == EINTR) return wait_outcome::interrupted;
  if (n < 0) {
    // Nothing to wait on that works: a deadline is kept on the clock.
    if (first_ns < 0) return wait_outcome::failed;
    const struct timespec until = to_timespec(first_ns);
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
      return wait_outcome::interrupted;
    handle_deadlines(sources);
    return wait_outcome::handled;
  }
  if (on_timer && (fds.back().revents & POLLIN)) {
    uint64_t expirations = 0;
    const ssize_t ignored = read(timer_fd(), &expirations, sizeof expirations);
    (void)ignored;
  }
  // Walks fds in the order they were pushed: descriptors 5, -1, 7 fill slots 0 and 1, with the
  // timer last.
  size_t at = 0;
  for (const wait_source& s : sources) {
    if (s.fd < 0) continue;
    const short revents = fds[at++].revents;
    if (revents) s.handler(revents);
  }
  handle_deadlines(sources);
  return wait_outcome::handled;
}

}  // namespace tonarello

/*
 * Turns monotonic clock readings into single nanosecond counts, and counts into timespecs.
 */
#include "clock.h"

#include <time.h>

namespace tonarello {

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so a 32-bit time_t cannot overflow.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct timespec to_timespec(int64_t ns) {
  struct timespec ts;
  // 1500000000 splits into 1 s and 500000000 ns.
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

int64_t score_now_ns(const clock_state& c) { return score_time_of(c, monotonic_ns()); }

}  // namespace tonarello

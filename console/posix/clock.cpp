#include "clock.h"

#include <time.h>

namespace tonarello {

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool clock_state_valid(const clock_state& c) {
  return c.virtual_clock <= 1 && c.virtual_ms >= 0 && c.origin_ns > 0;
}

int64_t score_now_ns(const clock_state& c) {
  if (c.virtual_clock) return c.virtual_ms * 1000000;
  return monotonic_ns() - c.origin_ns;
}

int64_t score_time_of(const clock_state& c, int64_t at_ns) {
  return c.virtual_clock ? score_now_ns(c) : at_ns - c.origin_ns;
}

}  // namespace tonarello

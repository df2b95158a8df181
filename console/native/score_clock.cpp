#include "score_clock.h"

namespace tonarello {

namespace {
// Far beyond any run (35 years), near enough that the time in nanoseconds,
// and in samples, never overflows.
constexpr int64_t longest_virtual_ms = int64_t{1} << 40;
}  // namespace

bool clock_state_valid(const clock_state& c) {
  return c.virtual_clock <= 1 && c.virtual_ms >= 0 && c.virtual_ms <= longest_virtual_ms &&
         c.origin_ns > 0;
}

bool clock_state_follows(const clock_state& own, const clock_state& back) {
  if (!clock_state_valid(back) || back.virtual_clock != own.virtual_clock ||
      back.origin_ns != own.origin_ns)
    return false;
  // The real clock's virtual time is never used, nor changed.
  return own.virtual_clock ? back.virtual_ms >= own.virtual_ms : back.virtual_ms == own.virtual_ms;
}

int64_t score_time_of(const clock_state& c, int64_t at_ns) {
  return c.virtual_clock ? c.virtual_ms * 1000000 : at_ns - c.origin_ns;
}

int64_t monotonic_time_of(const clock_state& c, int64_t score_ns) { return c.origin_ns + score_ns; }

}  // namespace tonarello

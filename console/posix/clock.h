// The system's clock: the monotonic time every process of a run shares,
// score time now on it (score_clock.h has the score's own state and
// conversions), and the form the system's waits take a time in.
#pragma once

#include <cstdint>
#include <ctime>

#include "score_clock.h"

namespace tonarello {

// The monotonic clock, in nanoseconds: the same for every process, so that a
// child's tone changes line up with its parent's stream.
int64_t monotonic_ns();

// A length (or a monotonic time) in nanoseconds, 0 or more, as the system's
// waits and timers take it.
struct timespec to_timespec(int64_t ns);

// Score time now: nanoseconds since the top program started.
int64_t score_now_ns(const clock_state& c);

}  // namespace tonarello

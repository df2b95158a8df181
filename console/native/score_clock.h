// Score time: since the top program started, either real (the monotonic
// clock) or virtual (every wait returns at once and advances the clock by
// its length, so a 94 s tune takes no time). The state every program of a
// run shares, and the two directions between score time and the monotonic
// clock; reading the clock itself is the platform's (clock.h).
#pragma once

#include <cstdint>

namespace tonarello {

// The clock every program of a run shares. Plain data, in the segment a
// program shares with its child, which goes on from it.
struct clock_state {
  uint8_t virtual_clock = 0;
  int64_t origin_ns = 0;   // monotonic time the top program started
  int64_t virtual_ms = 0;  // under the virtual clock, the time now
};
// Whether a state another process wrote can be a clock of a run.
bool clock_state_valid(const clock_state& c);
// Whether the clock a child handed back (back) is own's, gone on: the same
// kind and origin, and a virtual time that went no backwards.
bool clock_state_follows(const clock_state& own, const clock_state& back);

// Score time and monotonic time, both ways. The score time of something
// that happened at monotonic time at_ns: under the virtual clock, now.
int64_t score_time_of(const clock_state& c, int64_t at_ns);
// The monotonic time at which score time score_ns falls on the real clock
// (the virtual clock's waits never sleep).
int64_t monotonic_time_of(const clock_state& c, int64_t score_ns);

}  // namespace tonarello

// The speaker's recording to a WAV file. Its synthesiser state and file
// live in the shared segment, so that a child goes on recording the same
// timeline where its parent stopped. Positions are in samples since the top
// program started.
#pragma once

#include "shared.h"

namespace tonarello {

// Starts the recording on fd (a fresh file) at the given level.
void record_begin(shared_segment& s, int fd, float amplitude);
// Writes out every sample that no later change can touch any more.
void record_until(shared_segment& s, double pos);
// A change of the speaker at pos to timer divisor `divisor` (0: silence).
void record_change(shared_segment& s, double pos, uint32_t divisor);
// Lets the last edge settle after end_pos, completes the header and closes.
void record_finish(shared_segment& s, double end_pos);

}  // namespace tonarello

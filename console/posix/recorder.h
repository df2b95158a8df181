// The speaker's recording to a WAV file. Its synthesiser state and file
// live in the segment shared with a child, so that the child goes on
// recording the same timeline where its parent stopped. Positions are in
// samples since the top program started.
#pragma once

#include <cstdint>

#include "speaker.h"

namespace tonarello {

// Plain data, in the shared segment.
struct recording_state {
  int32_t wav_fd = -1;  // -1: nothing is recorded
  synth_state synth;
  // The first write error (errno) on the recording, of this program or of a
  // child: the top program reports it at its end.
  int32_t wav_error = 0;
};
// Whether a state another process wrote names a regular file and a
// synthesiser that is safe to render from.
bool recording_state_valid(const recording_state& r);

// Starts the recording on fd (a fresh file) at the given level.
void record_begin(recording_state& r, int fd, float amplitude);
// Writes out every sample that no later change can touch any more.
void record_until(recording_state& r, double pos);
// A change of the speaker at pos to timer divisor `divisor` (0: silence).
void record_change(recording_state& r, double pos, uint32_t divisor);
// The top program ends at end_pos: lets the last edge settle, completes the
// header and closes the file.
void record_close(recording_state& r, double end_pos);

}  // namespace tonarello

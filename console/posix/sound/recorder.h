// The recording, an output (TONARELLO_AUDIO=wav:PATH; its sink and row are
// in recorder.cpp): the speaker's sound in a WAV file. Its synthesiser state
// and file live in the segment shared with a child, so that the child goes
// on recording the same timeline where its parent stopped. Positions are in
// samples since the top program started. The format and how the
// synthesiser feeds it are wav.h's; here are the file's calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "synth.h"
#include "wav.h"

namespace tonarello {

// Plain data, the recording's part of the shared segment.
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
// Whether the state a child handed back (back) is own's, gone on: the same
// descriptor and an error of its own, and a synthesiser safe to render from
// that is own's (rate, level and speaker model), gone no backwards.
bool recording_follows(const recording_state& own, const recording_state& back);

// Starts the recording on fd (a fresh file) at the given level, heard
// through the given speaker model: a child that goes on with the recording
// goes on with its synthesiser, and so with the model.
void record_begin(recording_state& r, int fd, float amplitude, speaker_model speaker);
// Writes out every sample that no later change can touch any more, up to
// pos. pos must have passed: a program killed at any moment leaves nothing
// in the file after that moment. The header is kept up to date with what
// the file holds, so that it is true however the program ends.
void record_until(recording_state& r, double pos);
// A change of the speaker at pos to timer divisor `divisor` (0: silence).
void record_change(recording_state& r, double pos, uint32_t divisor);
// The top program ends at end_pos: lets the last edge settle, completes the
// header and closes the file.
void record_close(recording_state& r, double end_pos);

// After a child that shared the recording ended, ended_pos being the moment
// its end was seen: goes on from what it handed back (back, checked with
// recording_follows; nullptr when the rest of what it handed back was
// refused) if that agrees with what the file holds and lies no later than
// ended_pos. Otherwise the child died between a write and handing its
// state back, or what it handed back is not to be trusted: the file is cut
// back to where it ends, no later than ended_pos, and the recording goes on
// from there, silent.
void record_take_back(recording_state& r, const recording_state* back, double ended_pos);

// The file's writer (the format is wav.h's), through a file descriptor so
// that a program and its child append to one file.
// Writes a header for an empty file at offset 0; on a file that cannot
// seek (a pipe), one whose sizes say the length is unknown.
bool wav_begin(int fd);
// Appends samples at the descriptor's current offset.
bool wav_append(int fd, const int16_t* samples, size_t count);
// Rewrites the header's sizes for total_samples samples.
bool wav_write_sizes(int fd, uint64_t total_samples);

}  // namespace tonarello

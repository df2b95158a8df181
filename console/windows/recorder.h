// The recording on Windows (TONARELLO_AUDIO=wav:PATH): the speaker's sound
// in a WAV file, its format and how the synthesiser feeds it wav.h's, the
// file's calls Windows' own. Its synthesiser state and the file's handle
// live in the segment shared with a child, which inherits the handle and so
// the file's position: the child goes on recording the same timeline where
// its parent stopped, and hands back where it left it.
#pragma once

#include <cstdint>
#include <string>

#include "synth.h"
#include "wav.h"
#include "windows_api.h"

namespace tonarello {

// Plain data, the recording's part of the shared segment.
struct win_recording_state {
  uint64_t wav_handle = 0;  // the file's handle, as a number; 0: nothing is recorded
  synth_state synth;
  // The first write error (a Windows error code) on the recording, of this
  // program or of a child: the top program reports it at its end.
  int32_t wav_error = 0;
};
// Whether a state another process wrote names a file and a synthesiser
// that is safe to render from.
bool recording_state_valid(const win_recording_state& r);
// Whether the state a child handed back (back) is own's, gone on: the same
// handle, and a synthesiser safe to render from that is own's (rate, level
// and speaker model), gone no backwards.
bool recording_follows(const win_recording_state& own, const win_recording_state& back);

// Starts the recording on a fresh file at the given level and speaker model.
void record_begin(win_recording_state& r, HANDLE file, float amplitude, speaker_model speaker);
// Writes out every sample that no later change can touch any more, up to
// pos, keeping the header true to what the file holds.
void record_until(win_recording_state& r, double pos);
// A change of the speaker at pos to timer divisor `divisor` (0: silence).
void record_change(win_recording_state& r, double pos, uint32_t divisor);
// The top program ends at end_pos: lets the last edge settle, completes the
// header and closes the file.
void record_close(win_recording_state& r, double end_pos);
// After a child that shared the recording ended, ended_pos being the moment
// its end was seen: goes on from what it handed back (back, checked with
// recording_follows; nullptr when it was refused) if that agrees with what
// the file holds and lies no later than ended_pos; otherwise the file is
// cut back to where it ends, no later than ended_pos, and the recording goes
// on from there, silent.
void record_take_back(win_recording_state& r, const win_recording_state* back, double ended_pos);

// The file, made as a shell's > makes one but emptied only by
// empty_recording_file: the handle (inherited by children), or
// INVALID_HANDLE_VALUE with the Windows error code in error. made: this
// call made the file.
HANDLE open_recording_file(const std::string& path, bool& made, unsigned long& error);
// Holds the file for as long as any program of this run has it open: false
// when another run holds it.
bool lock_recording_file(HANDLE file);
bool empty_recording_file(HANDLE file);
// Whether two open handles are one file.
bool same_file(HANDLE a, HANDLE b);

}  // namespace tonarello

// The top program's audio device. It plays the tone changes queued in the
// shared segment by this program and by any child it starts, each placed at
// its own time on the stream, a fixed latency after it was made.
#pragma once

#include <cstdint>

namespace tonarello {

struct shared_segment;

// Opens the device in the background, so that the first paint does not wait
// for it. Changes queued meanwhile are played once it runs; when no device
// can be had, the programs go on silently.
void audio_start(shared_segment* segment, float amplitude);

// Waits (at most max_wait_ms) until the device runs or has failed, so that
// the first tone of a tune is neither late nor clipped.
void audio_wait_ready(int max_wait_ms);

// A program that waits for a key with nothing sounding lets the device go,
// so that nothing wakes up while it waits; the next change of the speaker
// opens it again (a note key's 30 ms of silence covers the time that takes).
void audio_sleep();
void audio_wake();

// True when the search for a device has ended and none was ever opened:
// nothing of the run was heard.
bool audio_found_no_device();

// Lets what is queued be heard (at most max_wait_ms), then closes.
void audio_stop(int max_wait_ms);

}  // namespace tonarello

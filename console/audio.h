// The top program's audio device. It plays the tone changes queued in the
// shared segment by this program and by any child it starts, each placed at
// its own time on the stream, a fixed latency after it was made.
#pragma once

#include <cstdint>

namespace tonarello {

struct shared_segment;

// Opens the device in the background, so that neither the first paint nor
// the first tone waits for it. Changes queued meanwhile are played once it
// runs; when no device can be had, the programs go on silently.
void audio_start(shared_segment* segment, float amplitude);

// Lets what is queued be heard (at most max_wait_ms), then closes.
void audio_stop(int max_wait_ms);

}  // namespace tonarello

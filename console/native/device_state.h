// What the programs and the top program's audio device share, in the
// segment: the queue the device plays, and how far behind the score it
// sounds. Written by whichever program sounds (the device's sink,
// audio_device.cpp) and by the device's module as it renders; never
// copied, so it lives in the shared mapping only.
#pragma once

#include <atomic>
#include <cstdint>

#include "change_queue.h"

namespace tonarello {

struct device_state {
  // 1 while a device plays (or is being looked for): changes go in the queue.
  std::atomic<uint32_t> queue_consumer{0};
  change_queue queue;
  // While the device runs (heard_known 1), the sound heard at monotonic
  // time x was asked for at x - heard_lag_ns.
  std::atomic<uint32_t> heard_known{0};
  std::atomic<int64_t> heard_lag_ns{0};
  // Monotonic score time of the last change queued.
  int64_t last_change_ns = 0;
};

// Whether a state another process wrote is one the device and its sink
// could have left.
inline bool device_state_valid(const device_state& d) {
  return queue_valid(d.queue) && d.queue_consumer.load() <= 1 && d.heard_known.load() <= 1;
}

}  // namespace tonarello

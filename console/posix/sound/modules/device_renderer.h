// What an audio module's render callback touches, the same whichever sound
// server or library asks for samples: it only pulls from the device's queue
// and renders, never blocks and never allocates.
#pragma once

#include <atomic>
#include <cstdint>

#include "device_state.h"
#include "device_timeline.h"

namespace tonarello {

struct device_renderer {
  device_state* state = nullptr;
  device_timeline timeline;
  bool synth_ready = false;
  std::atomic<bool> played_out{true};
  std::atomic<int64_t> underruns{0};
  // The device has asked for samples since the module was loaded: it plays
  // (see audio_module_api::heard).
  std::atomic<bool> heard{false};
};

// After a fill: what is heard now, for the program's screen and its close.
inline void publish_fill(device_renderer& r) {
  const device_timeline& t = r.timeline;
  r.state->heard_lag_ns.store(t.heard_lag_ns, std::memory_order_relaxed);
  r.state->heard_known.store(1, std::memory_order_release);
  // Asked for samples: a stream nothing links to a sink never is. (Not
  // the mapping's settling: a sound server that takes a deep buffer at
  // once may ask again only once much of it has played.)
  r.heard.store(true, std::memory_order_relaxed);
  r.played_out.store(queue_empty(r.state->queue) && timeline_played_out(t),
                     std::memory_order_release);
}

}  // namespace tonarello

// The audio device as an output (TONARELLO_AUDIO=auto, the default): the
// speaker's changes go into the shared mapping's queue, from this program
// and from its children, and the audio thread (audio.h) plays them.
#include <memory>

#include "audio.h"
#include "clock.h"
#include "output.h"

namespace tonarello {
namespace {

// Fed through the shared mapping's queue from this program and from its
// children; only the program that owns the device (owns_device) opens,
// closes and waits for it. The speaker's state tells whether anything
// sounds, the clock where score time begins on the monotonic clock.
class device_sink : public speaker_sink {
 public:
  device_sink(device_state& device, const speaker_state& speaker, const clock_state& clock,
              bool owns_device)
      : device_(device), speaker_(speaker), clock_(clock), owns_device_(owns_device) {}
  void change(int64_t at_ns, uint32_t divisor, unsigned /*freq_hz*/, bool keyed) override {
    if (!device_.queue_consumer.load(std::memory_order_acquire)) return;
    const int64_t at_mono_ns = clock_.origin_ns + at_ns;
    queue_push(device_.queue, speaker_event{at_mono_ns, divisor, keyed ? 1u : 0u});
    device_.last_change_ns = at_mono_ns;
    // Silence never opens the device: a closed one is silent already.
    if (owns_device_ && divisor != 0) audio_want(keyed ? audio_mode::keys : audio_mode::tune);
  }
  void key_read() override {
    if (owns_device_) audio_prefer_keys(silent());
  }
  bool can_idle() const override { return owns_device_ && silent(); }
  void idle() override {
    if (owns_device_) audio_sleep(silent());
  }
  void before_child() override {
    if (owns_device_) audio_prefer_tune(silent());
  }
  void hush(int64_t at_ns) override {
    if (device_.queue_consumer.load(std::memory_order_acquire))
      queue_push(device_.queue, speaker_event{clock_.origin_ns + at_ns, 0});
  }
  int64_t screen_hold_ns() const override {
    if (!device_.heard_known.load(std::memory_order_acquire)) return 0;
    // The sound heard now was asked for at now - lag.
    const int64_t heard_ns = monotonic_ns() - device_.heard_lag_ns.load(std::memory_order_relaxed);
    const int64_t hold = device_.last_change_ns - screen_lead_ns - heard_ns;
    // Bounded, so that a stalled device never freezes the screen.
    constexpr int64_t longest_ns = 500 * 1000000LL;
    return hold <= 0 ? 0 : (hold < longest_ns ? hold : longest_ns);
  }
  void end_run(int64_t /*end_ns*/, bool at_once) override {
    // The last sound plays out before the program goes. A device that has
    // only just begun to play may take a second or more to start; what was
    // asked for is still heard.
    if (owns_device_) audio_stop(at_once ? 0 : 3000);
  }
  bool found_no_device() const override { return owns_device_ && audio_none_found(); }
  bool lost_device() const override { return owns_device_ && audio_lost_sound(); }

 private:
  bool silent() const { return speaker_.freq_hz == 0; }

  device_state& device_;
  const speaker_state& speaker_;
  const clock_state& clock_;
  bool owns_device_;
};

}  // namespace

// A child feeds the device its parent opened, whose queue is in the mapping.
extern const output device_output = {
    "auto",
    false,
    true,
    nullptr,
    [](const output_parts& parts, const output_setup& setup) {
      if (!setup.virtual_clock) audio_start(&parts.device, setup.amplitude);
    },
    [](const output_parts& parts, bool owns_outputs, bool) -> std::unique_ptr<speaker_sink> {
      if (!parts.device.queue_consumer.load()) return nullptr;
      return std::make_unique<device_sink>(parts.device, parts.speaker, parts.clock, owns_outputs);
    },
    nullptr,
    nullptr,
};

}  // namespace tonarello

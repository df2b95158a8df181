// The terminal edition's speaker outputs: the Linux PC speaker, the
// recording in the shared segment, and the audio device fed through the
// segment's queue.
#include "audio.h"
#include "pcspkr.h"
#include "recorder.h"
#include "shared.h"
#include "speaker.h"
#include "speaker_out.h"

namespace tonarello {
namespace {

class pcspkr_sink : public speaker_sink {
 public:
  void change(int64_t /*at_ns*/, uint32_t divisor, unsigned freq_hz, bool /*keyed*/) override {
    // The kernel takes whole hertz and works out its own divisor.
    pcspkr_tone(divisor ? freq_hz : 0);
  }
  void hush(int64_t /*at_ns*/) override { pcspkr_tone(0); }
};

double recording_pos(int64_t at_ns) { return static_cast<double>(at_ns) * (sample_rate_hz / 1e9); }

class recorder_sink : public speaker_sink {
 public:
  recorder_sink(shared_segment& segment, bool top) : segment_(segment), top_(top) {}
  void change(int64_t at_ns, uint32_t divisor, unsigned /*freq_hz*/, bool /*keyed*/) override {
    record_change(segment_, recording_pos(at_ns), divisor);
  }
  void reached(int64_t at_ns) override { record_until(segment_, recording_pos(at_ns)); }
  void finish(int64_t end_ns, bool /*at_once*/) override {
    if (top_) record_finish(segment_, recording_pos(end_ns));
  }

 private:
  shared_segment& segment_;
  bool top_;
};

class device_sink : public speaker_sink {
 public:
  device_sink(shared_segment& segment, bool top) : segment_(segment), top_(top) {}
  void change(int64_t at_ns, uint32_t divisor, unsigned /*freq_hz*/, bool keyed) override {
    if (!segment_.queue_consumer.load(std::memory_order_acquire)) return;
    const int64_t at_mono_ns = segment_.origin_ns + at_ns;
    queue_push(segment_.queue, speaker_event{at_mono_ns, divisor, keyed ? 1u : 0u});
    segment_.last_change_ns = at_mono_ns;
    // Silence never opens the device: a closed one is silent already.
    if (top_ && divisor != 0) audio_want(keyed ? audio_mode::keys : audio_mode::tune);
  }
  void key_read() override {
    if (top_) audio_prefer_keys();
  }
  bool can_idle() const override { return top_ && segment_.freq_hz == 0; }
  void idle() override {
    if (top_) audio_sleep();
  }
  void before_child() override {
    if (top_) audio_prefer_tune();
  }
  void hush(int64_t at_ns) override {
    if (segment_.queue_consumer.load(std::memory_order_acquire))
      queue_push(segment_.queue, speaker_event{segment_.origin_ns + at_ns, 0});
  }
  int64_t screen_hold_ns() const override {
    if (!segment_.heard_known.load(std::memory_order_acquire)) return 0;
    // The sound heard now was asked for at now - lag.
    const int64_t heard_ns = monotonic_ns() - segment_.heard_lag_ns.load(std::memory_order_relaxed);
    const int64_t hold = segment_.last_change_ns - screen_lead_ns - heard_ns;
    // Bounded, so that a stalled device never freezes the screen.
    constexpr int64_t longest_ns = 500 * 1000000LL;
    return hold <= 0 ? 0 : (hold < longest_ns ? hold : longest_ns);
  }
  void finish(int64_t /*end_ns*/, bool at_once) override {
    // The last sound plays out before the program goes.
    // A device that has only just begun to play may take a second or more to
    // start; what was asked for is still heard.
    if (top_) audio_stop(at_once ? 0 : 3000);
  }
  bool found_no_device() const override { return top_ && audio_none_found(); }

 private:
  shared_segment& segment_;
  bool top_;
};

}  // namespace

std::unique_ptr<speaker_out> start_speaker(shared_segment& segment, shared_segment& live,
                                           const speaker_setup& setup) {
  if (setup.top) {
    if (setup.choice == audio_choice::wav) {
      start_recording(segment, setup.wav_fd, setup.amplitude);
    } else if (setup.choice == audio_choice::pcspkr) {
      segment.pcspkr_fd = setup.pcspkr_fd;
    } else if (setup.choice == audio_choice::automatic && !setup.virtual_clock) {
      audio_start(&segment, setup.amplitude);
    }
  }
  auto speaker = std::make_unique<speaker_out>(segment);
  pcspkr_use(segment.pcspkr_fd);
  if (segment.pcspkr_fd >= 0) speaker->add(make_pcspkr_sink());
  if (segment.wav_fd >= 0) speaker->add(make_recorder_sink(segment, setup.top));
  if (live.queue_consumer.load()) speaker->add(make_device_sink(live, setup.top));
  return speaker;
}

void speaker_silence_now() { pcspkr_tone(0); }

std::unique_ptr<speaker_sink> make_pcspkr_sink() { return std::make_unique<pcspkr_sink>(); }

std::unique_ptr<speaker_sink> make_recorder_sink(shared_segment& segment, bool top) {
  return std::make_unique<recorder_sink>(segment, top);
}

void start_recording(shared_segment& segment, int fd, float amplitude) {
  record_begin(segment, fd, amplitude);
}

std::unique_ptr<speaker_sink> make_device_sink(shared_segment& live, bool top) {
  return std::make_unique<device_sink>(live, top);
}

}  // namespace tonarello

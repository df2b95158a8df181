#include "speaker_sinks.h"

#include "speaker.h"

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

class recorder_sink : public speaker_sink {
 public:
  recorder_sink(recording_state& recording, bool completes_file)
      : recording_(recording), completes_file_(completes_file) {}
  void change(int64_t at_ns, uint32_t divisor, unsigned /*freq_hz*/, bool /*keyed*/) override {
    record_change(recording_, recording_pos(at_ns), divisor);
  }
  // The program is about to wait until at_ns, so the wait before this one
  // is over: what lies before its deadline goes into the file, nothing
  // later, and a program killed during a wait leaves nothing of it there.
  void reached(int64_t at_ns) override {
    if (passed_ns_ >= 0) record_until(recording_, recording_pos(passed_ns_));
    passed_ns_ = at_ns;
  }
  void end_run(int64_t end_ns, bool /*at_once*/) override {
    if (completes_file_) record_close(recording_, recording_pos(end_ns));
  }

 private:
  recording_state& recording_;
  bool completes_file_;
  // The deadline of the wait the program is in, or came out of last.
  int64_t passed_ns_ = -1;
};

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

std::unique_ptr<speaker_sink> make_pcspkr_sink() { return std::make_unique<pcspkr_sink>(); }

std::unique_ptr<speaker_sink> make_recorder_sink(recording_state& recording, bool completes_file) {
  return std::make_unique<recorder_sink>(recording, completes_file);
}

std::unique_ptr<speaker_sink> make_device_sink(device_state& device, const speaker_state& speaker,
                                               const clock_state& clock, bool owns_device) {
  return std::make_unique<device_sink>(device, speaker, clock, owns_device);
}

std::unique_ptr<speaker_out> start_speaker(const speaker_parts& parts, const speaker_setup& setup) {
  const bool owns_outputs = !setup.started_by_parent;
  if (owns_outputs) {
    if (setup.choice == audio_choice::wav) {
      record_begin(parts.recording, setup.wav_fd, setup.amplitude);
    } else if (setup.choice == audio_choice::pcspkr) {
      parts.pcspkr.fd = setup.pcspkr_fd;
    } else if (setup.choice == audio_choice::automatic && !setup.virtual_clock) {
      audio_start(&parts.device, setup.amplitude);
    }
  }
  auto speaker = std::make_unique<speaker_out>(parts.speaker);
  pcspkr_use(parts.pcspkr.fd);
  if (parts.pcspkr.fd >= 0) speaker->add(make_pcspkr_sink());
  if (parts.recording.wav_fd >= 0) speaker->add(make_recorder_sink(parts.recording, owns_outputs));
  if (parts.device.queue_consumer.load())
    speaker->add(make_device_sink(parts.device, parts.speaker, parts.clock, owns_outputs));
  return speaker;
}

void speaker_silence_now() { pcspkr_tone(0); }

}  // namespace tonarello

/*
 * Turns tone changes and delays into points on one score timeline and hands them to a list of
 * sinks: the PC speaker, the recording and the audio device. start_speaker sets up the output the
 * top program chose, then adds sinks according to what the segment holds, so a child goes on with
 * its parent's outputs. speaker_out keeps the wait chain and the last divisor, and passes on only
 * real changes. The sinks hold references to the segment, which must outlive them, and leave
 * control of the device and the end of the recording to the top program.
 */
#include "speaker_out.h"

#include "audio.h"
#include "pcspkr.h"
#include "recorder.h"
#include "shared.h"
#include "speaker.h"

namespace tonarello {
namespace {

// Acts at the moment of the call and ignores the score time, since the tone goes straight to the
// speaker with no queue between.
class pcspkr_sink : public speaker_sink {
 public:
  void change(int64_t /*at_ns*/, uint32_t divisor, unsigned freq_hz, bool /*keyed*/) override {
    // The kernel takes whole hertz and works out its own divisor.
    pcspkr_tone(divisor ? freq_hz : 0);
  }
  void hush(int64_t /*at_ns*/) override { pcspkr_tone(0); }
};

// Score time as a position in samples: 1e9 ns gives sample_rate_hz. The fraction is kept, so a
// change may fall between two samples.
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
    // Score time counts from the top program's start, while the queue is in monotonic time, so the
    // origin is added.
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
    // A change is heard at last_change_ns plus the lag. Asked for at 1000 ms with a lag of 80 ms,
    // at 1010 ms the sound heard is that of 930 ms, so the hold is 70 ms less screen_lead_ns.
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

// The segment carries a frequency, not a divisor, so the divisor is worked out again from the tone
// a parent may have left on.
speaker_out::speaker_out(shared_segment& segment)
    : segment_(segment), divisor_(speaker_divisor(segment.freq_hz)) {}

void speaker_out::add(std::unique_ptr<speaker_sink> sink) { sinks_.push_back(std::move(sink)); }

// A frequency of 1 to 18 Hz leaves the previous tone sounding; 0 passes on as silence. The PC
// timer's 1193182 Hz over 18 is 66287, above the 16-bit limit of 65535, while 19 gives 62799.
void speaker_out::set(unsigned freq_hz, int64_t now_ns) {
  // The timer cannot divide its clock down that far; a PC ignores it too.
  if (freq_hz != 0 && freq_hz <= 18) return;
  const uint32_t divisor = speaker_divisor(freq_hz);
  segment_.freq_hz = divisor ? freq_hz : 0;
  // Neighbouring frequencies can share a divisor. The segment already has the new frequency, but
  // the sinks hear nothing and the chain is not consulted.
  if (divisor == divisor_ && divisor_known_) return;
  divisor_ = divisor;
  divisor_known_ = true;
  const int64_t at_ns = chain_.score_point(now_ns);
  for (auto& sink : sinks_) sink->change(at_ns, divisor, freq_hz, keyed_);
}

// Sinks learn of the deadline before the caller waits for it, so the recording is carried on
// through the whole delay.
int64_t speaker_out::delay(unsigned duration_ms, int64_t now_ns) {
  const int64_t deadline_ns = chain_.next_deadline(now_ns, duration_ms);
  for (auto& sink : sinks_) sink->reached(deadline_ns);
  return deadline_ns;
}

// The chain restarts at the key's arrival, not at the time it was read, so a late read does not
// shift the sounds that answer it.
void speaker_out::key_read(int64_t arrival_ns) {
  chain_.start_at(arrival_ns);
  keyed_ = true;
  for (auto& sink : sinks_) sink->key_read();
}

// One sink that can idle is enough; -1 means there is nothing to put to sleep.
int64_t speaker_out::idle_after_ns() const {
  for (const auto& sink : sinks_)
    if (sink->can_idle()) return speaker_idle_ns;
  return -1;
}

void speaker_out::idle() {
  for (auto& sink : sinks_) sink->idle();
}

void speaker_out::hush(int64_t now_ns) {
  for (auto& sink : sinks_) sink->hush(now_ns);
}

void speaker_out::before_child() {
  for (auto& sink : sinks_) sink->before_child();
}

int64_t speaker_out::screen_hold_ns() const {
  int64_t hold = 0;
  for (const auto& sink : sinks_) {
    const int64_t h = sink->screen_hold_ns();
    if (h > hold) hold = h;
  }
  return hold;
}

void speaker_out::finish(int64_t now_ns, bool at_once) {
  const int64_t end_ns = chain_.score_point(now_ns);
  for (auto& sink : sinks_) sink->finish(end_ns, at_once);
}

bool speaker_out::found_no_device() const {
  for (const auto& sink : sinks_)
    if (sink->found_no_device()) return true;
  return false;
}

unsigned speaker_out::freq_hz() const { return segment_.freq_hz; }

std::unique_ptr<speaker_out> start_speaker(shared_segment& segment, shared_segment& live,
                                           const speaker_setup& setup) {
  // Must come before the sinks are added: the tests below read the descriptors and the consumer
  // flag that this setup fills in. A child skips it and relies on what the segment already holds.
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
  // Takes live rather than segment, because a child's own copy is not where the device reads its
  // queue.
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

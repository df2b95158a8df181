#include "audio_device.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace tonarello {

audio_device::audio_device(device_state& state, float amplitude, speaker_model speaker,
                           audio_platform platform)
    : state_(state), amplitude_(amplitude), speaker_(speaker), platform_(std::move(platform)) {}

audio_device* audio_device::start(device_state& state, float amplitude, speaker_model speaker,
                                  audio_platform platform) {
  auto* d = new audio_device(state, amplitude, speaker, std::move(platform));
  // Changes made before the device runs wait in the queue.
  state.queue_consumer.store(1, std::memory_order_release);
  std::thread([d] { d->serve(); }).detach();
  return d;
}

namespace {

// How long a device may take from its first opening to play: a sound
// server that has only just made a stream may take that long to start it.
constexpr int64_t audio_start_ns = 1000000000;

// Waits (at most max_ms, in short steps that end with it) for what is
// queued to be rendered, and then heard: the device still holds what it was
// last given, and closing it drops that. A sound server may hold more than
// the estimate of what is heard allows for: two callbacks more. A device
// that has played nothing since it first opened (opened_ns), once it has
// had its time to start, plays nothing (nothing links its stream to a
// sink): it is waited for no longer than the score and that margin.
}  // namespace

void audio_device::wait_played_out(const audio_module_api* api, audio_mode mode, int max_ms,
                                   int64_t opened_ns) const {
  const uint32_t frames = mode == audio_mode::tune ? audio_tune_frames : audio_keys_frames;
  const int64_t margin_ns = int64_t{2} * frames * 1000000000 / 48000 + 5000000;
  auto heard = [&] {
    const int64_t now_ns = platform_.now_ns();
    if (!api->heard() && now_ns - opened_ns > audio_start_ns)
      return now_ns > state_.last_change_ns + margin_ns;
    return api->played_out() &&
           now_ns - state_.heard_lag_ns.load() > state_.last_change_ns + margin_ns;
  };
  for (int waited = 0; waited < max_ms && !heard(); waited += 2) platform_.pause_ms(2);
}

void audio_device::serve() {
  if (platform_.ask_for_priority) platform_.ask_for_priority();
  // The first module that loads; the next ones are tried while none has
  // opened a device.
  size_t next = 0;
  const audio_module_api* api = nullptr;
  while (!api && next < platform_.modules.size()) api = platform_.modules[next++]();
  module_.store(api);
  std::unique_lock<std::mutex> hold(lock_);
  if (!api) {
    // No way to sound: the programs go on silently, and nothing fills the
    // queue any more.
    state_.queue_consumer.store(0, std::memory_order_release);
    none_found_ = true;
  }
  while (api) {
    changed_.wait(hold, [&] { return stop_ || want_open_ != open_ || (open_ && want_reopen_); });
    if (stop_) break;
    if (open_ && (!want_open_ || want_reopen_)) {
      const bool reopen = want_reopen_;
      want_reopen_ = false;
      hold.unlock();
      wait_played_out(api, open_mode_, 1000, first_opened_ns_);
      api->close(!reopen);
      hold.lock();
      open_ = false;
      if (!reopen) continue;
    }
    if (want_open_ && !open_) {
      const audio_mode mode = want_mode_;
      opening_ = true;
      // As of now, should the run end while this opening goes on.
      heard_ = heard_ || api->heard();
      hold.unlock();
      const bool tune = mode == audio_mode::tune;
      const audio_open_result result =
          api->open(&state_, amplitude_, speaker_, !tune, platform_.sets_server_buffer);
      const bool opened = result == audio_open_result::opened;
      hold.lock();
      opening_ = false;
      if (!opened) {
        if (!ever_opened_) {
          // This module found no device (PulseAudio's: no server answered).
          // What it took while looking (the sound library's error text, kept
          // per thread) is given back, and the next module looks further.
          hold.unlock();
          api->quit();
          api = nullptr;
          // A server that took the connection and never answered is where
          // the next module's ways would lead too.
          if (result == audio_open_result::no_answer) next = platform_.modules.size();
          while (!api && next < platform_.modules.size()) api = platform_.modules[next++]();
          module_.store(api);
          hold.lock();
          if (api) continue;
          // Nothing will be opened: the programs go on silently.
          state_.queue_consumer.store(0, std::memory_order_release);
          none_found_ = true;
          break;
        }
        // It went away after it had worked: asked again at the next tone.
        want_open_ = false;
        lost_ = true;
        continue;
      }
      open_ = true;
      open_mode_ = mode;
      if (!ever_opened_) first_opened_ns_ = platform_.now_ns();
      ever_opened_ = true;
    }
  }
  if (api && stop_) {
    const bool was_open = open_;
    const audio_mode mode = open_mode_;
    const int wait_ms = stop_wait_ms_;
    const int64_t opened_ns = first_opened_ns_;
    // As of now, should the end not wait for what follows.
    heard_ = heard_ || api->heard();
    hold.unlock();
    if (was_open) wait_played_out(api, mode, wait_ms, opened_ns);
    const bool lost = api->lost();
    const bool heard = api->heard();
    module_.store(nullptr);
    api->quit();
    hold.lock();
    open_ = false;
    lost_ = lost_ || lost;
    heard_ = heard_ || heard;
  }
  done_ = true;
  changed_.notify_all();
}

void audio_device::want(audio_mode mode) {
  std::lock_guard<std::mutex> hold(lock_);
  sounded_ = true;
  if (want_open_) return;
  want_open_ = true;
  want_mode_ = mode;
  changed_.notify_all();
}

void audio_device::changed() {
  const audio_module_api* api = module_.load();
  if (api && api->changed) api->changed();
}

void audio_device::prefer_tune(bool silent) {
  std::lock_guard<std::mutex> hold(lock_);
  want_mode_ = audio_mode::tune;
  if (!want_open_) {
    want_open_ = true;
  } else if (open_ && open_mode_ == audio_mode::keys && silent) {
    want_reopen_ = true;
  }
  changed_.notify_all();
}

void audio_device::prefer_keys(bool silent) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!open_ || open_mode_ != audio_mode::tune || !silent) return;
  want_mode_ = audio_mode::keys;
  want_reopen_ = true;
  changed_.notify_all();
}

void audio_device::sleep(bool silent) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!silent) return;
  want_open_ = false;
  changed_.notify_all();
}

void audio_device::stop(int max_wait_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  stop_ = true;
  stop_wait_ms_ = max_wait_ms;
  changed_.notify_all();
  // The sound plays out, and the sound library is given back, before the
  // program goes. A device still being looked for (a server that is slow
  // to answer, or never does) is not waited for: it has played nothing.
  const int wait_ms = opening_ ? 0 : open_ ? max_wait_ms + 200 : std::min(max_wait_ms, 200);
  changed_.wait_for(hold, std::chrono::milliseconds(wait_ms), [&] { return done_; });
}

// No device played anything of the run: none was found, or, at its end, one
// that something was to sound on was still being looked for.
bool audio_device::none_found_locked() const {
  return none_found_ || (stop_ && sounded_ && !ever_opened_);
}

// A device opened, something was to sound on it, and, at the run's end, it
// had never played.
bool audio_device::never_played_locked() const {
  return stop_ && sounded_ && ever_opened_ && !heard_ && !none_found_;
}

bool audio_device::none_found() {
  std::lock_guard<std::mutex> hold(lock_);
  return none_found_locked();
}

bool audio_device::never_played() {
  std::lock_guard<std::mutex> hold(lock_);
  return never_played_locked();
}

bool audio_device::lost_sound() {
  std::lock_guard<std::mutex> hold(lock_);
  return lost_ && !none_found_locked() && !never_played_locked();
}

namespace {

// Fed through the shared mapping's queue from this program and from its
// children; only the program that owns the device (owns_device: the top
// program, which started it: device_) opens, closes and waits for it. The speaker's
// state tells whether anything sounds, the clock where score time begins on
// the monotonic clock.
class device_sink : public speaker_sink {
 public:
  device_sink(device_state& state, const speaker_state& speaker, const clock_state& clock,
              audio_device* device, int64_t (*now_ns)())
      : state_(state), speaker_(speaker), clock_(clock), device_(device), now_ns_(now_ns) {}
  void change(int64_t at_ns, uint32_t divisor, bool keyed) override {
    if (!state_.queue_consumer.load(std::memory_order_acquire)) return;
    const int64_t at_mono_ns = monotonic_time_of(clock_, at_ns);
    queue_push(state_.queue, speaker_event{at_mono_ns, divisor, keyed ? 1u : 0u});
    state_.last_change_ns = at_mono_ns;
    if (!device_) return;
    device_->changed();
    // Silence never opens the device: a closed one is silent already.
    if (divisor != 0) device_->want(keyed ? audio_mode::keys : audio_mode::tune);
  }
  void key_read() override {
    if (device_) device_->prefer_keys(silent());
  }
  bool can_idle() const override { return device_ && silent(); }
  void idle() override {
    if (device_) device_->sleep(silent());
  }
  void before_child() override {
    if (device_) device_->prefer_tune(silent());
  }
  void hush(int64_t at_ns) override {
    if (state_.queue_consumer.load(std::memory_order_acquire))
      queue_push(state_.queue, speaker_event{monotonic_time_of(clock_, at_ns), 0});
  }
  int64_t screen_hold_ns() const override {
    if (!state_.heard_known.load(std::memory_order_acquire)) return 0;
    // The sound heard now was asked for at now - lag.
    const int64_t heard_ns = now_ns_() - state_.heard_lag_ns.load(std::memory_order_relaxed);
    const int64_t hold = state_.last_change_ns - screen_lead_ns - heard_ns;
    // Bounded, so that a stalled device never freezes the screen.
    constexpr int64_t longest_ns = 500 * 1000000LL;
    return hold <= 0 ? 0 : (hold < longest_ns ? hold : longest_ns);
  }
  void end_run(int64_t /*end_ns*/, bool at_once) override {
    // The last sound plays out before the program goes. A device that has
    // only just begun to play may take a second or more to start; what was
    // asked for is still heard.
    if (device_) device_->stop(at_once ? 0 : 3000);
  }
  bool found_no_device() const override {
    return device_ && (device_->none_found() || device_->never_played());
  }
  bool lost_device() const override { return device_ && device_->lost_sound(); }

 private:
  bool silent() const { return speaker_.freq_hz == 0; }

  device_state& state_;
  const speaker_state& speaker_;
  const clock_state& clock_;
  // The device this program owns; null in a child, whose changes only go
  // in the queue.
  audio_device* device_;
  int64_t (*now_ns_)();
};

}  // namespace

std::unique_ptr<speaker_sink> audio_device::sink(device_state& state, const speaker_state& speaker,
                                                 const clock_state& clock, audio_device* device,
                                                 int64_t (*now_ns)()) {
  return std::make_unique<device_sink>(state, speaker, clock, device, now_ns);
}

}  // namespace tonarello

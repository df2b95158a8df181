#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "audio_module.h"
#include "clock.h"
#include "shared.h"
#include "speaker.h"

namespace tonarello {
namespace {

// Everything the callback touches: it only pulls from the queue and
// renders, never blocks and never allocates.
struct player {
  shared_segment* segment = nullptr;
  synth_state synth = {};
  float amplitude = 0;
  // The stream's time base: the first callback after the device opened
  // renders sample base_samples at origin_ns.
  bool started = false;
  int64_t origin_ns = 0;
  int64_t base_samples = 0;
  double latency_samples = 0;
  std::atomic<int64_t> rendered{0};
  std::atomic<int64_t> last_change_pos{0};
};

player the_player;
std::atomic<SDL_AudioDeviceID> device{0};
std::atomic<bool> opening{false};
std::atomic<bool> failed{false};
std::atomic<bool> stopping{false};
std::atomic<bool> asleep{false};
std::atomic<bool> ever_opened{false};
std::atomic<bool> none_found{false};

void callback(void*, Uint8* stream, int length_bytes) {
  player& p = the_player;
  const size_t count = static_cast<size_t>(length_bytes) / sizeof(int16_t);
  if (!p.started) {
    p.origin_ns = monotonic_ns();
    p.base_samples = synth_rendered(p.synth);
    p.started = true;
  }
  tone_queue& q = p.segment->queue;
  const int64_t rendered = synth_rendered(p.synth);
  const double horizon =
      static_cast<double>(rendered + static_cast<int64_t>(count) + synth_lookahead);
  uint32_t tail = q.tail.load(std::memory_order_relaxed);
  const uint32_t head = q.head.load(std::memory_order_acquire);
  while (tail != head) {
    const tone_event& e = q.events[tail % tone_queue::capacity];
    const double pos = static_cast<double>(p.base_samples) +
                       static_cast<double>(e.t_ns - p.origin_ns) * (sample_rate_hz / 1e9) +
                       p.latency_samples;
    if (pos >= horizon) break;
    synth_change(p.synth, pos, e.freq_hz);
    p.last_change_pos.store(static_cast<int64_t>(pos), std::memory_order_relaxed);
    ++tail;
  }
  q.tail.store(tail, std::memory_order_release);
  synth_render(p.synth, reinterpret_cast<int16_t*>(stream), count);
  p.rendered.store(synth_rendered(p.synth), std::memory_order_release);
}

void find_device() {
  // ALSA reports a missing card on stderr, which is the terminal: keep it
  // off the screen while the device is looked for.
  const int saved_stderr = dup(2);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) dup2(null_fd, 2);
  SDL_AudioDeviceID id = 0;
  SDL_AudioSpec want = {};
  SDL_AudioSpec have = {};
  if (SDL_WasInit(SDL_INIT_AUDIO) || SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    want.freq = sample_rate_hz;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 256;  // 5.3 ms: a key's tone is heard at once
    want.callback = callback;
    id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  }
  if (saved_stderr >= 0) {
    dup2(saved_stderr, 2);
    close(saved_stderr);
  }
  if (null_fd >= 0) close(null_fd);
  player& p = the_player;
  if (id == 0 || stopping.load()) {
    if (id != 0) SDL_CloseAudioDevice(id);
    if (id == 0) none_found.store(true);
    // Nobody will ever play the queue: stop filling it.
    p.segment->queue_consumer.store(0, std::memory_order_release);
    failed.store(true);
    opening.store(false);
    return;
  }
  // Its step table is built here, off the path to the first paint.
  static bool synth_ready = false;
  if (!synth_ready) {
    synth_reset(p.synth, p.amplitude);
    synth_ready = true;
  }
  // A change stamped at the moment a callback starts must still lie ahead
  // of everything that callback renders, look-ahead included.
  p.latency_samples = 2.0 * have.samples + synth_lookahead + sample_rate_hz / 1000.0;
  p.started = false;
  device.store(id);
  ever_opened.store(true);
  SDL_PauseAudioDevice(id, 0);
  opening.store(false);
}

// The sound library keeps per-thread state (its error text) for every
// thread that calls it; this thread is not one of its own, so it gives that
// back itself before it ends.
void open_device() {
  find_device();
  SDL_TLSCleanup();
}

// Detached: nothing joins it, so that an end of the program while a device
// is still being looked for never waits for it.
void begin_open() {
  opening.store(true);
  std::thread(open_device).detach();
}

void module_start(shared_segment* segment, float amplitude) {
  the_player.segment = segment;
  the_player.amplitude = amplitude;
  // Changes made before the device runs wait in the queue.
  segment->queue_consumer.store(1, std::memory_order_release);
  begin_open();
}

void module_wait_ready(int max_wait_ms) {
  const int64_t give_up = monotonic_ns() + int64_t{max_wait_ms} * 1000000;
  while (opening.load() && monotonic_ns() < give_up) SDL_Delay(1);
}

void module_sleep() {
  if (opening.load() || failed.load() || asleep.load()) return;
  const SDL_AudioDeviceID id = device.load();
  if (id == 0) return;
  player& p = the_player;
  const bool drained = p.segment->queue.tail.load() == p.segment->queue.head.load();
  if (!drained || p.segment->freq_hz != 0) return;
  SDL_CloseAudioDevice(id);
  device.store(0);
  asleep.store(true);
}

void module_wake() {
  if (!asleep.exchange(false)) return;
  begin_open();
}

void module_stop(int max_wait_ms) {
  stopping.store(true);
  if (opening.load()) {
    // Still looking for a device: nothing has been heard, nothing to wait for.
    return;
  }
  if (const SDL_AudioDeviceID id = device.load()) {
    player& p = the_player;
    const int64_t give_up = monotonic_ns() + int64_t{max_wait_ms} * 1000000;
    while (monotonic_ns() < give_up) {
      const bool drained = p.segment->queue.tail.load() == p.segment->queue.head.load();
      if (drained && p.rendered.load() > p.last_change_pos.load() + 2 * synth_lookahead + 2 * 256)
        break;
      SDL_Delay(2);
    }
    SDL_CloseAudioDevice(id);
    device.store(0);
  }
  // Whatever the sound library took for itself (also after the device was
  // let go while idle) goes back.
  if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_Quit();
}

bool module_found_no_device() { return none_found.load() && !ever_opened.load(); }

const audio_module_api api = {audio_module_version,  module_start, module_wait_ready,
                              module_sleep,          module_wake,  module_stop,
                              module_found_no_device};

}  // namespace
}  // namespace tonarello

extern "C" __attribute__((visibility("default"))) const tonarello::audio_module_api*
tonarello_audio_module() {
  return &tonarello::api;
}

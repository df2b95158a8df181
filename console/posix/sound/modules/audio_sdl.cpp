#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "audio_module.h"
#include "clock.h"
#include "device_renderer.h"
#include "device_state.h"
#include "device_timeline.h"

namespace tonarello {
namespace {

device_renderer the_renderer;
SDL_AudioDeviceID open_device = 0;
// A device stopped while it was open (its server went away, its card was
// unplugged): what it was to play since was not heard.
bool device_stopped = false;

void callback(void* /*userdata*/, Uint8* stream, int length_bytes) {
  device_renderer& p = the_renderer;
  const size_t count = static_cast<size_t>(length_bytes) / sizeof(int16_t);
  device_timeline& t = p.timeline;
  timeline_fill(t, p.state->queue, reinterpret_cast<int16_t*>(stream), count, monotonic_ns());
  publish_fill(p);
  p.underruns.store(t.underruns, std::memory_order_relaxed);
}

// The sound library's audio part, with the driver the backend puts first
// (audio_backend_for), if any, then in the library's own order.
bool start_sound_library() {
  if (SDL_WasInit(SDL_INIT_AUDIO)) return true;
  if (const char* first = audio_backend_here().sdl_driver_first) {
    SDL_SetHint(SDL_HINT_AUDIODRIVER, first);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);
  }
  return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

audio_open_result module_open(device_state* state, float amplitude, speaker_model speaker,
                              bool played_along, bool set_server_buffer) {
  device_renderer& p = the_renderer;
  p.state = state;
  // ALSA reports a missing card on stderr, which is the terminal: keep it
  // off the screen while the device is looked for.
  const int saved_stderr = dup(2);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) dup2(null_fd, 2);
  SDL_SetHint(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1");
  SDL_AudioDeviceID id = 0;
  SDL_AudioSpec want = {};
  SDL_AudioSpec have = {};
  int64_t server_buffer_ns = 0;
  if (start_sound_library()) {
    const audio_driver driver = audio_driver_named(SDL_GetCurrentAudioDriver());
    const audio_device_request request = audio_request_for(played_along, driver);
    // Read by the PulseAudio client library as the stream connects; the
    // variable exists already (see audio_device::start in sound/device.cpp), so
    // this only replaces it.
    if (set_server_buffer && request.server_buffer_ms != 0)
      setenv("PULSE_LATENCY_MSEC", std::to_string(request.server_buffer_ms).c_str(), 1);
    // What the server will hold, whoever set it: what is heard, and so when
    // the screen may go on and when the device may close, follows it.
    if (const char* ms = getenv("PULSE_LATENCY_MSEC"); ms && driver == audio_driver::pulseaudio)
      server_buffer_ns = int64_t{std::atoi(ms)} * 1000000;
    want.freq = sample_rate_hz;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = static_cast<Uint16>(request.frames);
    want.callback = callback;
    id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  }
  if (saved_stderr >= 0) {
    dup2(saved_stderr, 2);
    close(saved_stderr);
  }
  if (null_fd >= 0) close(null_fd);
  if (id == 0) return audio_open_result::no_device;
  // Its step table is built here, off the path to the first paint.
  if (!p.synth_ready) {
    timeline_init(p.timeline, amplitude, sample_rate_hz, speaker);
    p.synth_ready = true;
  }
  timeline_open(p.timeline, have.samples, played_along, server_buffer_ns);
  p.played_out.store(false);
  open_device = id;
  SDL_PauseAudioDevice(id, 0);
  return audio_open_result::opened;
}

// A device that stopped calls back no more: nothing of it is waited for.
bool stopped() {
  const bool now = open_device != 0 && SDL_GetAudioDeviceStatus(open_device) == SDL_AUDIO_STOPPED;
  device_stopped = device_stopped || now;
  return now;
}

bool module_played_out() {
  return stopped() || the_renderer.played_out.load(std::memory_order_acquire);
}

void module_close(bool release) {
  stopped();
  if (open_device != 0) {
    SDL_CloseAudioDevice(open_device);
    open_device = 0;
    if (the_renderer.state) the_renderer.state->heard_known.store(0);
  }
  // The sound library keeps its connection to a sound server (and a thread
  // on it) while its audio part is up.
  if (release && SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void module_quit() {
  module_close(false);
  if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_Quit();
  // The sound library keeps per-thread state (its error text) for every
  // thread that calls it; the caller is not one of its own.
  SDL_TLSCleanup();
}

int64_t module_underruns() { return the_renderer.underruns.load(); }

bool module_lost() {
  stopped();
  return device_stopped;
}

bool module_heard() { return the_renderer.heard.load(); }

const audio_module_api api = {audio_module_version, module_open, module_played_out,
                              module_close,         module_quit, module_underruns,
                              module_lost,          nullptr,     module_heard};

}  // namespace
}  // namespace tonarello

extern "C" __attribute__((visibility("default"))) const tonarello::audio_module_api*
tonarello_audio_module() {
  return &tonarello::api;
}

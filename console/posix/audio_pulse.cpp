// The audio device written to a PulseAudio server directly, through its
// client library's threaded main loop: the stream's buffer is chosen per
// mode (see pulse_request_for), which the sound library cannot do (it makes
// the server hold exactly one of its callbacks, so a short callback is a
// buffer a busy machine empties, and a long one is slow to answer a key),
// and the server's own timing tells where the stream plays.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>

#include "audio.h"
#include "audio_module.h"
#include "clock.h"
#include "device_renderer.h"
#include "device_timeline.h"

namespace tonarello {
namespace {

device_renderer the_renderer;
pa_threaded_mainloop* the_loop = nullptr;
pa_context* the_context = nullptr;
pa_stream* the_stream = nullptr;

// How long until the next sample written is heard, from the server's
// timing (interpolated between its reports); -1 while it is not known.
int64_t stream_latency_ns(pa_stream* s) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(s, &usec, &negative) != 0) return -1;
  return negative ? 0 : static_cast<int64_t>(usec) * 1000;
}

void write_requested(pa_stream* s, size_t nbytes, void* /*userdata*/) {
  device_renderer& p = the_renderer;
  while (nbytes >= sizeof(int16_t)) {
    void* data = nullptr;
    size_t length = nbytes;
    if (pa_stream_begin_write(s, &data, &length) != 0 || !data) return;
    length -= length % sizeof(int16_t);
    if (length == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    timeline_fill_timed(p.timeline, p.device->queue, static_cast<int16_t*>(data),
                        length / sizeof(int16_t), monotonic_ns(), stream_latency_ns(s));
    if (pa_stream_write(s, data, length, nullptr, 0, PA_SEEK_RELATIVE) != 0) return;
    nbytes -= length;
  }
  publish_fill(p);
}

void ran_dry(pa_stream* /*s*/, void* /*userdata*/) {
  the_renderer.underruns.fetch_add(1, std::memory_order_relaxed);
}

void context_changed(pa_context* /*c*/, void* /*userdata*/) {
  pa_threaded_mainloop_signal(the_loop, 0);
}

void stream_changed(pa_stream* /*s*/, void* /*userdata*/) {
  pa_threaded_mainloop_signal(the_loop, 0);
}

// Under the loop's lock.
void drop_stream() {
  if (!the_stream) return;
  pa_stream_set_write_callback(the_stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(the_stream, nullptr, nullptr);
  pa_stream_set_state_callback(the_stream, nullptr, nullptr);
  pa_stream_disconnect(the_stream);
  pa_stream_unref(the_stream);
  the_stream = nullptr;
}

// Not under the lock: the loop's thread is stopped here.
void drop_connection() {
  if (!the_loop) return;
  pa_threaded_mainloop_lock(the_loop);
  drop_stream();
  if (the_context) {
    pa_context_set_state_callback(the_context, nullptr, nullptr);
    pa_context_disconnect(the_context);
    pa_context_unref(the_context);
    the_context = nullptr;
  }
  pa_threaded_mainloop_unlock(the_loop);
  pa_threaded_mainloop_stop(the_loop);
  pa_threaded_mainloop_free(the_loop);
  the_loop = nullptr;
}

// Connects to the server (never starting one): false when none answers.
bool connect_server() {
  if (the_context) return true;
  the_loop = pa_threaded_mainloop_new();
  if (!the_loop) return false;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
  the_context =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(the_loop), "TONARELLO", props);
  pa_proplist_free(props);
  if (!the_context) {
    pa_threaded_mainloop_free(the_loop);
    the_loop = nullptr;
    return false;
  }
  pa_context_set_state_callback(the_context, context_changed, nullptr);
  bool ready = false;
  // The loop's thread is made by this one, which asked for real-time
  // scheduling: it inherits it.
  if (pa_context_connect(the_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0 &&
      pa_threaded_mainloop_start(the_loop) == 0) {
    pa_threaded_mainloop_lock(the_loop);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(the_context);
      if (state == PA_CONTEXT_READY) ready = true;
      if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) break;
      pa_threaded_mainloop_wait(the_loop);
    }
    pa_threaded_mainloop_unlock(the_loop);
  }
  if (!ready) drop_connection();
  return ready;
}

bool module_open(device_state* state, float amplitude, bool played_along,
                 bool /*set_server_buffer*/) {
  device_renderer& p = the_renderer;
  p.device = state;
  if (!connect_server()) return false;
  // Its step table is built here, off the path to the first paint.
  if (!p.synth_ready) {
    timeline_init(p.timeline, amplitude, sample_rate_hz);
    p.synth_ready = true;
  }
  const pulse_buffer_request request = pulse_request_for(played_along);
  timeline_open(p.timeline, request.min_request_bytes / sizeof(int16_t), played_along);
  p.played_out.store(false);
  p.underruns.store(0);
  pa_sample_spec format = {};
  format.format = PA_SAMPLE_S16NE;
  format.rate = sample_rate_hz;
  format.channels = 1;
  pa_buffer_attr attr = {};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = request.target_bytes;
  attr.prebuf = request.prebuffer_bytes;
  attr.minreq = request.min_request_bytes;
  attr.fragsize = static_cast<uint32_t>(-1);
  bool ready = false;
  pa_threaded_mainloop_lock(the_loop);
  the_stream = pa_stream_new(the_context, "TONARELLO", &format, nullptr);
  if (the_stream) {
    pa_stream_set_state_callback(the_stream, stream_changed, nullptr);
    pa_stream_set_write_callback(the_stream, write_requested, nullptr);
    pa_stream_set_underflow_callback(the_stream, ran_dry, nullptr);
    // The server's latency is what the stream holds and the sink's own;
    // the play position is interpolated between its reports, which come
    // by themselves.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    // No device named: the server's default, or PULSE_SINK.
    if (pa_stream_connect_playback(the_stream, nullptr, &attr, flags, nullptr, nullptr) == 0) {
      for (;;) {
        const pa_stream_state_t s = pa_stream_get_state(the_stream);
        if (s == PA_STREAM_READY) ready = true;
        if (s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s)) break;
        pa_threaded_mainloop_wait(the_loop);
      }
    }
    if (!ready) drop_stream();
  }
  pa_threaded_mainloop_unlock(the_loop);
  if (!ready) {
    drop_connection();
    return false;
  }
  return true;
}

bool module_played_out() { return the_renderer.played_out.load(std::memory_order_acquire); }

void module_close(bool release) {
  if (the_loop) {
    pa_threaded_mainloop_lock(the_loop);
    const bool had_stream = the_stream != nullptr;
    drop_stream();
    pa_threaded_mainloop_unlock(the_loop);
    if (had_stream && the_renderer.device) the_renderer.device->heard_known.store(0);
  }
  // With the connection up, its thread and the server's timing stay alive.
  if (release) drop_connection();
}

void module_quit() { module_close(true); }

int64_t module_underruns() { return the_renderer.underruns.load(); }

const audio_module_api api = {audio_module_version, module_open, module_played_out,
                              module_close,         module_quit, module_underruns};

}  // namespace
}  // namespace tonarello

extern "C" __attribute__((visibility("default"))) const tonarello::audio_module_api*
tonarello_audio_module() {
  return &tonarello::api;
}

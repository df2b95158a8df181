// The audio device written to a PulseAudio server directly, through its
// client library's threaded main loop: the stream's buffer is chosen per
// mode (see pulse_request_for), which the sound library cannot do (it makes
// the server hold exactly one of its callbacks, so a short callback is a
// buffer a busy machine empties, and a long one is slow to answer a key),
// and the server's own timing tells where the stream plays. Keys are written
// again over what the server holds as soon as they are queued, so that a
// deep buffer answers a key as soon as a shallow one.
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "audio_module.h"
#include "clock.h"
#include "device_renderer.h"
#include "device_state.h"
#include "device_timeline.h"

namespace tonarello {
namespace {

// How long a server has from the connection to a stream that plays: one
// that accepts and never answers would otherwise hold the device for the
// client library's own half minute.
constexpr pa_usec_t answer_usec = 1000 * PA_USEC_PER_MSEC;
// How soon a server that went away is looked for again.
constexpr pa_usec_t retry_usec = 250 * PA_USEC_PER_MSEC;

device_renderer the_renderer;
pa_threaded_mainloop* the_loop = nullptr;
// From here on, under the loop's lock (its callbacks run under it).
pa_context* the_context = nullptr;
pa_stream* the_stream = nullptr;
// A stream is wanted (from open to close), and for keys or a tune.
bool stream_wanted = false;
bool stream_played_along = false;
bool stream_ready = false;
// A stream has played since the module was loaded: a server that goes away
// after that is waited for and looked for again.
bool ever_played = false;
// The connection or its stream failed, or did not answer in time: nothing
// plays through it any more.
bool broken = false;
// The last connection failed because it did not answer in time.
bool unanswered = false;
// What was due while the server was away is not to be heard late.
bool resume_pending = false;
pa_time_event* deadline_event = nullptr;
pa_time_event* retry_event = nullptr;
std::atomic<bool> sound_lost{false};
// Rung by the programs when they queue a change (module_changed); opened once
// and never closed, so that a ring never reaches another file.
std::atomic<int> wake_fd{-1};
pa_io_event* wake_event = nullptr;
// The stream writes changes again over what the server holds.
std::atomic<bool> rewriting{false};
// How long a write takes to reach the server's sink, at most, on a busy
// machine, with the error of the interpolated play position as the stream
// starts: what is to be heard sooner is not written again. At 1.5 ms, as a
// normal user under one busy loop per core, the first tone after the
// device opened began 1.4-1.9 ms late in a burst of three in two runs of
// three: written where the server had already played.
constexpr int64_t write_reach_ns = 4000000;
// What a change writes again, at most the rewritable samples.
constexpr size_t rewrite_capacity = 4096;
int16_t rewritten[rewrite_capacity];

// How long until the next sample written is heard, from the server's
// timing (interpolated between its reports); -1 while it is not known.
int64_t stream_latency_ns(pa_stream* s) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(s, &usec, &negative) != 0) return -1;
  return negative ? 0 : static_cast<int64_t>(usec) * 1000;
}

// Writes the changes that fall on what the server holds again, seeking
// back over it: the server replaces what it has not played, and takes back
// from its sink what the sink has taken.
void write_back(pa_stream* s) {
  device_renderer& p = the_renderer;
  // What the server has not played yet: how long until the next sample
  // written is heard, less the time a write takes to reach the sink.
  int64_t held_ns = stream_latency_ns(s);
  if (held_ns < 0) held_ns = p.timeline.hold_ns;
  const int64_t given = synth_rendered(p.timeline.synth);
  const int64_t open_from =
      given - std::max<int64_t>(0, held_ns - write_reach_ns) * sample_rate_hz / 1000000000;
  const size_t n =
      timeline_take_back(p.timeline, p.state->queue, rewritten, rewrite_capacity, open_from);
  if (n == 0) return;
  const auto bytes = static_cast<int64_t>(n * sizeof(int16_t));
  pa_stream_write(s, rewritten, static_cast<size_t>(bytes), nullptr, -bytes, PA_SEEK_RELATIVE);
}

void write_requested(pa_stream* s, size_t nbytes, void* /*userdata*/) {
  device_renderer& p = the_renderer;
  if (rewriting.load(std::memory_order_relaxed)) write_back(s);
  while (nbytes >= sizeof(int16_t)) {
    void* data = nullptr;
    size_t length = nbytes;
    if (pa_stream_begin_write(s, &data, &length) != 0 || !data) return;
    length -= length % sizeof(int16_t);
    if (length == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    timeline_fill_timed(p.timeline, p.state->queue, static_cast<int16_t*>(data),
                        length / sizeof(int16_t), monotonic_ns(), stream_latency_ns(s));
    if (pa_stream_write(s, data, length, nullptr, 0, PA_SEEK_RELATIVE) != 0) return;
    nbytes -= length;
  }
  // What the fill could not place: it fell before what it rendered (a key
  // answered while the stream was starting).
  if (rewriting.load(std::memory_order_relaxed)) write_back(s);
  publish_fill(p);
}

void woken(pa_mainloop_api* /*api*/, pa_io_event* /*event*/, int fd, pa_io_event_flags_t /*what*/,
           void* /*userdata*/) {
  eventfd_t rings = 0;
  eventfd_read(fd, &rings);
  if (!stream_ready || !the_stream || !rewriting.load(std::memory_order_relaxed)) return;
  write_back(the_stream);
  publish_fill(the_renderer);
}

void ran_dry(pa_stream* /*s*/, void* /*userdata*/) {
  the_renderer.underruns.fetch_add(1, std::memory_order_relaxed);
}

pa_mainloop_api* loop_api() { return pa_threaded_mainloop_get_api(the_loop); }

void cancel(pa_time_event*& event) {
  if (!event) return;
  loop_api()->time_free(event);
  event = nullptr;
}

pa_time_event* after(pa_usec_t usec, pa_time_event_cb_t due) {
  timeval at = {};
  pa_gettimeofday(&at);
  pa_timeval_add(&at, usec);
  return loop_api()->time_new(loop_api(), &at, due, nullptr);
}

void retry_due(pa_mainloop_api* api, pa_time_event* event, const timeval* at, void* userdata);

// Nothing plays through the connection any more: the device is silent
// (nothing of it is waited for), and once it has played, the server is
// looked for again while a stream is wanted. In the loop's thread as the
// failure is seen, or in the caller's when a connection could not begin.
void connection_failed() {
  if (broken) return;
  broken = true;
  stream_ready = false;
  cancel(deadline_event);
  the_renderer.played_out.store(true, std::memory_order_release);
  if (the_renderer.state) the_renderer.state->heard_known.store(0);
  if (ever_played && stream_wanted) {
    sound_lost.store(true);
    resume_pending = true;
    if (!retry_event) retry_event = after(retry_usec, retry_due);
  }
  pa_threaded_mainloop_signal(the_loop, 0);
}

void deadline_due(pa_mainloop_api* api, pa_time_event* event, const timeval* /*at*/,
                  void* /*userdata*/) {
  api->time_free(event);
  deadline_event = nullptr;
  if (stream_ready) return;
  connection_failed();
  unanswered = true;
}

void stream_changed(pa_stream* s, void* /*userdata*/) {
  if (s != the_stream) return;
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_READY) {
    stream_ready = true;
    ever_played = true;
    cancel(deadline_event);
  } else if (!PA_STREAM_IS_GOOD(state)) {
    connection_failed();
  }
  pa_threaded_mainloop_signal(the_loop, 0);
}

void drop_stream() {
  stream_ready = false;
  rewriting.store(false);
  if (!the_stream) return;
  pa_stream_set_write_callback(the_stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(the_stream, nullptr, nullptr);
  pa_stream_set_state_callback(the_stream, nullptr, nullptr);
  pa_stream_disconnect(the_stream);
  pa_stream_unref(the_stream);
  the_stream = nullptr;
}

void drop_context() {
  drop_stream();
  cancel(deadline_event);
  if (the_context) {
    pa_context_set_state_callback(the_context, nullptr, nullptr);
    pa_context_disconnect(the_context);
    pa_context_unref(the_context);
    the_context = nullptr;
  }
  broken = false;
}

// A stream on the connection, which is ready.
void begin_stream() {
  device_renderer& p = the_renderer;
  if (resume_pending) {
    timeline_resume(p.timeline);
    resume_pending = false;
  }
  const pulse_buffer_request request = pulse_request_for(stream_played_along);
  timeline_open(p.timeline, request.min_request_bytes / sizeof(int16_t), stream_played_along);
  // Without the wake-up, changes are written back at the server's next
  // request, 4 ms later at most.
  if (request.reach_ns != 0) {
    timeline_rewrite_open(p.timeline, pulse_rewritable_samples(request), request.reach_ns);
    rewriting.store(true);
  }
  p.played_out.store(false);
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
  the_stream = pa_stream_new(the_context, "TONARELLO", &format, nullptr);
  if (!the_stream) {
    connection_failed();
    return;
  }
  // A connection kept from before is given the same time to answer.
  if (!deadline_event) deadline_event = after(answer_usec, deadline_due);
  pa_stream_set_state_callback(the_stream, stream_changed, nullptr);
  pa_stream_set_write_callback(the_stream, write_requested, nullptr);
  pa_stream_set_underflow_callback(the_stream, ran_dry, nullptr);
  // The server's latency is what the stream holds and the sink's own;
  // the play position is interpolated between its reports, which come
  // by themselves.
  const auto flags = static_cast<pa_stream_flags_t>(
      (request.early_requests ? PA_STREAM_EARLY_REQUESTS : PA_STREAM_ADJUST_LATENCY) |
      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  // No device named: the server's default, or PULSE_SINK.
  if (pa_stream_connect_playback(the_stream, nullptr, &attr, flags, nullptr, nullptr) != 0)
    connection_failed();
}

void context_changed(pa_context* c, void* /*userdata*/) {
  if (c != the_context) return;
  const pa_context_state_t state = pa_context_get_state(c);
  if (state == PA_CONTEXT_READY) {
    if (stream_wanted && !the_stream) begin_stream();
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    connection_failed();
  }
  pa_threaded_mainloop_signal(the_loop, 0);
}

// Connects to the server (never starting one), a stream following once it
// is ready; all of it must answer within answer_usec.
void begin_connection() {
  cancel(retry_event);
  drop_context();
  unanswered = false;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
  the_context = pa_context_new_with_proplist(loop_api(), "TONARELLO", props);
  pa_proplist_free(props);
  if (!the_context) {
    connection_failed();
    return;
  }
  pa_context_set_state_callback(the_context, context_changed, nullptr);
  deadline_event = after(answer_usec, deadline_due);
  if (pa_context_connect(the_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) != 0)
    connection_failed();
}

void retry_due(pa_mainloop_api* api, pa_time_event* event, const timeval* /*at*/,
               void* /*userdata*/) {
  api->time_free(event);
  retry_event = nullptr;
  drop_context();
  if (stream_wanted) begin_connection();
}

// Not under the lock: the loop's thread is stopped here.
void drop_connection() {
  if (!the_loop) return;
  pa_threaded_mainloop_lock(the_loop);
  stream_wanted = false;
  cancel(retry_event);
  drop_context();
  if (wake_event) loop_api()->io_free(wake_event);
  wake_event = nullptr;
  pa_threaded_mainloop_unlock(the_loop);
  pa_threaded_mainloop_stop(the_loop);
  pa_threaded_mainloop_free(the_loop);
  the_loop = nullptr;
}

audio_open_result module_open(device_state* state, float amplitude, speaker_model speaker,
                              bool played_along, bool /*set_server_buffer*/) {
  device_renderer& p = the_renderer;
  p.state = state;
  // Its step table is built here, off the path to the first paint.
  if (!p.synth_ready) {
    timeline_init(p.timeline, amplitude, sample_rate_hz, speaker);
    p.synth_ready = true;
  }
  if (!the_loop) {
    the_loop = pa_threaded_mainloop_new();
    if (!the_loop) return audio_open_result::no_device;
    // The loop's thread is made by this one, which asked for real-time
    // scheduling: it inherits it.
    if (pa_threaded_mainloop_start(the_loop) != 0) {
      pa_threaded_mainloop_free(the_loop);
      the_loop = nullptr;
      return audio_open_result::no_device;
    }
  }
  p.underruns.store(0);
  if (wake_fd < 0) wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  pa_threaded_mainloop_lock(the_loop);
  // Rung as each change is queued; without it, a change waits for the next request.
  if (!wake_event && wake_fd >= 0)
    wake_event = loop_api()->io_new(loop_api(), wake_fd, PA_IO_EVENT_INPUT, woken, nullptr);
  stream_wanted = true;
  stream_played_along = played_along;
  if (!the_context || broken) {
    begin_connection();
  } else if (!the_stream && pa_context_get_state(the_context) == PA_CONTEXT_READY) {
    begin_stream();
  }
  // A connection under way (looked for again after the server went away)
  // goes on to a stream by itself.
  while (!stream_ready && !broken) pa_threaded_mainloop_wait(the_loop);
  const bool playing = stream_ready;
  const bool no_answer = unanswered;
  pa_threaded_mainloop_unlock(the_loop);
  // A server that went away after it played is looked for in the background
  // (connection_failed): the device stays open, silent until it is back.
  if (playing || ever_played) return audio_open_result::opened;
  drop_connection();
  return no_answer ? audio_open_result::no_answer : audio_open_result::no_device;
}

bool module_played_out() { return the_renderer.played_out.load(std::memory_order_acquire); }

void module_close(bool release) {
  if (the_loop) {
    pa_threaded_mainloop_lock(the_loop);
    stream_wanted = false;
    cancel(retry_event);
    drop_stream();
    if (broken) drop_context();
    pa_threaded_mainloop_unlock(the_loop);
    if (the_renderer.state) the_renderer.state->heard_known.store(0);
  }
  // With the connection up, its thread and the server's timing stay alive.
  if (release) drop_connection();
}

void module_quit() { module_close(true); }

int64_t module_underruns() { return the_renderer.underruns.load(); }

bool module_lost() { return sound_lost.load(); }

bool module_heard() { return the_renderer.heard.load(); }

void module_changed() {
  if (rewriting.load(std::memory_order_relaxed) && wake_fd >= 0) eventfd_write(wake_fd, 1);
}

const audio_module_api api = {audio_module_version, module_open,    module_played_out,
                              module_close,         module_quit,    module_underruns,
                              module_lost,          module_changed, module_heard};

}  // namespace
}  // namespace tonarello

extern "C" __attribute__((visibility("default"))) const tonarello::audio_module_api*
tonarello_audio_module() {
  return &tonarello::api;
}

// The audio device written to a PipeWire server directly, as a stream of
// its own graph: the stream asks for its own quantum per mode (see
// pipewire_quantum_for), where the sound library's PipeWire driver always
// asks for its callback's length, and the PulseAudio service adds a buffer
// of its own and a thread to feed it. The stream's samples are rendered in
// PipeWire's data thread, as the graph's cycle asks for them, and the
// graph's own timing tells when they are heard.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "audio_module.h"
#include "clock.h"
#include "device_renderer.h"
#include "device_state.h"
#include "device_timeline.h"

namespace tonarello {
namespace {

// How long a server has from the connection to the stream's node: one that
// takes the connection and never answers is given up on.
constexpr int64_t answer_ns = 2000000000;
// How soon a server that went away is looked for again.
constexpr int64_t retry_ns = 250000000;

device_renderer the_renderer;
bool library_started = false;
pw_thread_loop* the_loop = nullptr;
pw_context* the_context = nullptr;
// From here on, under the loop's lock (its callbacks run under it).
pw_core* the_core = nullptr;
spa_hook core_listener;
pw_stream* the_stream = nullptr;
spa_hook stream_listener;
// Looks again for a server that went away, and gives up on a connection
// that does not answer.
spa_source* retry_timer = nullptr;
// A stream is wanted (from open to close), and for keys or a tune.
bool stream_wanted = false;
bool stream_played_along = false;
// The server has made the stream's node (paused until it is linked to a
// sink and the graph pulls), and the graph pulls from it.
bool stream_ready = false;
bool streaming = false;
// The connection or its stream failed: nothing plays through it any more.
bool broken = false;
// What was due while the server was away is not to be heard late.
bool resume_pending = false;
// A stream has played since the module was loaded: a server that goes away
// after that is looked for again.
bool ever_played = false;
// Something to be heard was not: the server went away, or the stream
// failed, while it played.
std::atomic<bool> sound_lost{false};

// How long from now until the first sample given now is heard: the graph's
// delay to the sink and what the stream still queues, as of the cycle's
// report; -1 while the graph has not reported.
int64_t stream_latency_ns(pw_stream* s, int64_t now_ns) {
  pw_time t = {};
  if (pw_stream_get_time_n(s, &t, sizeof t) != 0 || t.rate.denom == 0 || t.now == 0) return -1;
  const int64_t delay_ns =
      t.delay * 1000000000 * static_cast<int64_t>(t.rate.num) / static_cast<int64_t>(t.rate.denom);
  const int64_t queued_frames = static_cast<int64_t>(t.queued / sizeof(int16_t) + t.buffered);
  const int64_t latency_ns =
      delay_ns + queued_frames * 1000000000 / sample_rate_hz - (now_ns - t.now);
  return latency_ns < 0 ? 0 : latency_ns;
}

// In the data thread, once per cycle of the graph; userdata is the stream.
void process(void* userdata) {
  device_renderer& p = the_renderer;
  auto* stream = static_cast<pw_stream*>(userdata);
  pw_buffer* b = pw_stream_dequeue_buffer(stream);
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  if (!d.data) {
    pw_stream_queue_buffer(stream, b);
    return;
  }
  uint64_t frames = d.maxsize / sizeof(int16_t);
  if (b->requested != 0 && b->requested < frames) frames = b->requested;
  const int64_t now_ns = monotonic_ns();
  timeline_fill_timed(p.timeline, p.state->queue, static_cast<int16_t*>(d.data),
                      static_cast<size_t>(frames), now_ns, stream_latency_ns(stream, now_ns));
  d.chunk->offset = 0;
  d.chunk->stride = sizeof(int16_t);
  d.chunk->size = static_cast<uint32_t>(frames * sizeof(int16_t));
  pw_stream_queue_buffer(stream, b);
  publish_fill(p);
  p.underruns.store(p.timeline.underruns, std::memory_order_relaxed);
}

pw_loop* loop() { return pw_thread_loop_get_loop(the_loop); }

void retry_due(void* userdata, uint64_t expirations);

// Runs retry_due after ns (0: not at all).
void arm_retry(int64_t ns) {
  if (!retry_timer && ns != 0) retry_timer = pw_loop_add_timer(loop(), retry_due, nullptr);
  if (!retry_timer) return;
  timespec at = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pw_loop_update_timer(loop(), retry_timer, ns == 0 ? nullptr : &at, nullptr, false);
}

// Nothing plays through the connection any more: the device is silent
// (nothing of it is waited for), and once it has played, the server is
// looked for again while a stream is wanted. In the loop's thread as the
// failure is seen, or in the caller's when a connection could not begin.
void connection_failed() {
  if (broken) return;
  broken = true;
  stream_ready = false;
  streaming = false;
  the_renderer.played_out.store(true, std::memory_order_release);
  if (the_renderer.state) the_renderer.state->heard_known.store(0);
  if (ever_played && stream_wanted) {
    sound_lost.store(true);
    resume_pending = true;
    arm_retry(retry_ns);
  }
  pw_thread_loop_signal(the_loop, false);
}

// The stream stopped playing, its node still there (unlinked from its sink,
// or refused a link): silent, and nothing of it is waited for, until the
// graph pulls again.
void stopped_playing() {
  streaming = false;
  the_renderer.played_out.store(true, std::memory_order_release);
  if (the_renderer.state) the_renderer.state->heard_known.store(0);
}

void stream_changed(void* userdata, pw_stream_state /*old*/, pw_stream_state state,
                    const char* /*error*/) {
  if (userdata != the_stream) return;
  switch (state) {
    case PW_STREAM_STATE_STREAMING:
      ever_played = true;
      streaming = true;
      [[fallthrough]];
    case PW_STREAM_STATE_PAUSED:
      if (state == PW_STREAM_STATE_PAUSED && streaming) stopped_playing();
      stream_ready = true;
      // Answered: a server that goes away from here on is seen by its error.
      arm_retry(0);
      break;
    case PW_STREAM_STATE_ERROR:
      // Before its node is made, the stream is refused. After, the node
      // stays and may be linked again (the session manager says so while it
      // finds no sink for it).
      if (!stream_ready) {
        connection_failed();
      } else {
        if (streaming) sound_lost.store(true);
        stopped_playing();
      }
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      connection_failed();
      break;
    default:
      break;
  }
  pw_thread_loop_signal(the_loop, false);
}

const pw_stream_events stream_events = [] {
  pw_stream_events e = {};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = stream_changed;
  e.process = process;
  return e;
}();

void core_error(void* /*userdata*/, uint32_t id, int /*seq*/, int /*res*/,
                const char* /*message*/) {
  if (id == PW_ID_CORE) connection_failed();
  pw_thread_loop_signal(the_loop, false);
}

const pw_core_events core_events = [] {
  pw_core_events e = {};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = core_error;
  return e;
}();

void drop_stream() {
  stream_ready = false;
  streaming = false;
  if (!the_stream) return;
  spa_hook_remove(&stream_listener);
  pw_stream_destroy(the_stream);
  the_stream = nullptr;
}

void drop_core() {
  drop_stream();
  if (the_core) {
    spa_hook_remove(&core_listener);
    pw_core_disconnect(the_core);
    the_core = nullptr;
  }
  broken = false;
}

// A stream on the connection, for keys or a tune as last asked.
void begin_stream() {
  device_renderer& p = the_renderer;
  // A stream that comes back stays silent, and is not waited for, until it
  // plays again: what was due meanwhile is not to be heard late.
  const bool resuming = resume_pending;
  if (resume_pending) {
    timeline_resume(p.timeline);
    resume_pending = false;
  }
  const uint32_t quantum = pipewire_quantum_for(stream_played_along);
  timeline_open(p.timeline, quantum, stream_played_along);
  p.played_out.store(resuming);
  const std::string latency = std::to_string(quantum) + "/" + std::to_string(sample_rate_hz);
  // PIPEWIRE_LATENCY, where the user set it, is read by the library and
  // takes the place of this node latency.
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                        PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_NAME, "TONARELLO", PW_KEY_NODE_NAME,
                        "TONARELLO", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
  the_stream = pw_stream_new(the_core, "TONARELLO", props);
  if (!the_stream) {
    connection_failed();
    return;
  }
  pw_stream_add_listener(the_stream, &stream_listener, &stream_events, the_stream);
  uint8_t pod_buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
  spa_audio_info_raw info = {};
  info.format = SPA_AUDIO_FORMAT_S16;
  info.rate = sample_rate_hz;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // No target named: the default sink. The samples are rendered in the
  // data thread itself, which never waits on this loop.
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(the_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) != 0)
    connection_failed();
}

// Connects to the server (never starting one), a stream following at once;
// the server has answer_ns to make its node.
void begin_connection() {
  drop_core();
  the_core = pw_context_connect(the_context, nullptr, 0);
  if (!the_core) {
    connection_failed();
    return;
  }
  pw_core_add_listener(the_core, &core_listener, &core_events, nullptr);
  arm_retry(answer_ns);
  begin_stream();
}

// After the stream played: the server went away (looked for again), or the
// connection made since did not answer in time (given up on, and made
// afresh). Before, the opening waits for the answer itself.
void retry_due(void* /*userdata*/, uint64_t /*expirations*/) {
  if (stream_ready || !ever_played) return;
  connection_failed();
  drop_core();
  if (stream_wanted) begin_connection();
}

// Not under the lock: the loop's thread is stopped here.
void drop_connection() {
  if (!the_loop) return;
  pw_thread_loop_lock(the_loop);
  stream_wanted = false;
  drop_core();
  if (retry_timer) pw_loop_destroy_source(loop(), retry_timer);
  retry_timer = nullptr;
  pw_thread_loop_unlock(the_loop);
  pw_thread_loop_stop(the_loop);
  if (the_context) pw_context_destroy(the_context);
  the_context = nullptr;
  pw_thread_loop_destroy(the_loop);
  the_loop = nullptr;
}

// The client library, its loop's thread and its context (no connection
// yet): false when they cannot be had.
bool start_loop() {
  if (the_loop) return true;
  if (!library_started) {
    pw_init(nullptr, nullptr);
    library_started = true;
  }
  the_loop = pw_thread_loop_new("tonarello-pw", nullptr);
  if (!the_loop) return false;
  // The plain client settings: the server's own data thread is made
  // real-time where allowed, this one stays as it is. With the settings
  // that load the real-time module here too (client-rt.conf), a tune cost
  // twice the CPU where that was granted (docs/BENCHMARKS.md 7.4), and keys
  // held without it.
  the_context = pw_context_new(pw_thread_loop_get_loop(the_loop), nullptr, 0);
  if (!the_context || pw_thread_loop_start(the_loop) != 0) {
    drop_connection();
    return false;
  }
  return true;
}

audio_open_result module_open(device_state* state, float amplitude, speaker_model speaker,
                              bool played_along, bool /*set_server_buffer*/) {
  device_renderer& p = the_renderer;
  p.state = state;
  if (!p.synth_ready) {
    timeline_init(p.timeline, amplitude, sample_rate_hz, speaker);
    p.synth_ready = true;
  }
  p.underruns.store(0);
  if (!start_loop()) return audio_open_result::no_device;
  pw_thread_loop_lock(the_loop);
  stream_wanted = true;
  stream_played_along = played_along;
  // A server looked for again after it went away is tried at once.
  if (!the_core || broken) {
    begin_connection();
  } else if (!the_stream) {
    arm_retry(answer_ns);
    begin_stream();
  }
  // Until the server has made the stream's node (paused: the session
  // manager links it, and the graph pulls), or refused it.
  const int64_t give_up_ns = monotonic_ns() + answer_ns;
  bool late = false;
  while (!stream_ready && !broken && !late) {
    pw_thread_loop_timed_wait(the_loop, 1);
    late = monotonic_ns() > give_up_ns;
  }
  const bool ready = stream_ready;
  const bool played = ever_played;
  pw_thread_loop_unlock(the_loop);
  // A server that went away after it played is looked for in the background
  // (connection_failed): the device stays open, silent until it is back.
  if (ready || played) return audio_open_result::opened;
  drop_connection();
  // A server that took the connection and then did not answer: any other
  // way to it would wait as long.
  return late ? audio_open_result::no_answer : audio_open_result::no_device;
}

bool module_played_out() { return the_renderer.played_out.load(std::memory_order_acquire); }

void module_close(bool release) {
  if (the_loop) {
    pw_thread_loop_lock(the_loop);
    stream_wanted = false;
    arm_retry(0);
    drop_stream();
    if (broken) drop_core();
    pw_thread_loop_unlock(the_loop);
    if (the_renderer.state) the_renderer.state->heard_known.store(0);
  }
  // With the connection up, its thread stays alive.
  if (release) drop_connection();
}

void module_quit() {
  module_close(true);
  if (library_started) pw_deinit();
  library_started = false;
}

int64_t module_underruns() { return the_renderer.underruns.load(); }

bool module_lost() { return sound_lost.load(); }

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

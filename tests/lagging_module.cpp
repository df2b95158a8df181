// An audio module whose device plays far behind the score, as a sound
// server's may for a while after it started: it takes every change and says
// that what is heard now was asked for two seconds ago. Nothing is rendered.
#include "device_state.h"
#include "sound/modules/audio_module.h"

namespace tonarello {
namespace {

constexpr int64_t lag_ns = 2000 * 1000000LL;
device_state* the_state = nullptr;

audio_open_result lagging_open(device_state* state, float /*amplitude*/, speaker_model /*speaker*/,
                               bool /*played_along*/, bool /*set_server_buffer*/) {
  the_state = state;
  state->heard_lag_ns.store(lag_ns);
  state->heard_known.store(1);
  return audio_open_result::opened;
}

bool lagging_played_out() {
  speaker_event e;
  while (the_state && queue_peek(the_state->queue, e)) queue_pop(the_state->queue);
  return true;
}

void lagging_close(bool /*release*/) {
  if (the_state) the_state->heard_known.store(0);
}

void lagging_quit() { lagging_close(true); }

int64_t lagging_underruns() { return 0; }

bool lagging_lost() { return false; }

// It says it is heard, far behind.
bool lagging_heard() { return true; }

const audio_module_api api = {audio_module_version, lagging_open, lagging_played_out,
                              lagging_close,        lagging_quit, lagging_underruns,
                              lagging_lost,         nullptr,      lagging_heard};

}  // namespace
}  // namespace tonarello

extern "C" __attribute__((visibility("default"))) const tonarello::audio_module_api*
tonarello_audio_module() {
  return &tonarello::api;
}

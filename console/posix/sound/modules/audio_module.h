// The audio device lives in a module of its own, loaded at run time: the
// sound library drags in dozens of shared libraries (display servers
// included) whose loading would otherwise delay the first paint of every
// program. This is the module's whole interface; the console's audio thread
// is its only caller.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio_module_api.h"
#include "synth.h"

namespace tonarello {

// The sound library's drivers that a device is asked for apart (see
// audio_request_for); every other one is `other`. The library names its
// drivers: audio_driver_named reads a name into its kind, in this table
// alone.
enum class audio_driver { pulseaudio, pipewire, other };
struct audio_driver_row {
  audio_driver driver;
  const char* name;  // the sound library's (SDL_AUDIODRIVER's word for it)
};
constexpr audio_driver_row audio_drivers[] = {{audio_driver::pulseaudio, "pulseaudio"},
                                              {audio_driver::pipewire, "pipewire"}};
inline audio_driver audio_driver_named(const char* name) {
  for (const audio_driver_row& row : audio_drivers)
    if (name && std::strcmp(name, row.name) == 0) return row.driver;
  return audio_driver::other;
}
constexpr const char* audio_driver_name(audio_driver driver) {
  for (const audio_driver_row& row : audio_drivers)
    if (row.driver == driver) return row.name;
  return nullptr;
}

// How a device is asked for: its callback size, and how much a PulseAudio
// server is to hold (ms; 0: what the sound library asks, one callback).
struct audio_device_request {
  uint32_t frames = 0;
  uint32_t server_buffer_ms = 0;
};

// For a device through the sound library's `driver`. A tune gets
// audio_tune_frames. Keys get a short callback, as short as the server lets
// the device stay safe: a tone waits for the callback after its key, so its
// latency grows with the callback's length.
// - PipeWire pulls from the device once per cycle of its graph, whose
//   cycle follows the shortest callback asked for, and runs the graph in a
//   real-time thread: 128 frames (2.7 ms) play without a break.
// - Through PulseAudio, audio_keys_frames (512 frames, 10.7 ms) with the
//   server holding one callback: at 256 frames a busy machine empties it,
//   and with the server holding 10 ms behind 256 frames, its requests come
//   in a pattern that needs as much lead, and the tone came no sooner.
// - Any other driver keeps audio_keys_frames, the device's whole buffer.
inline audio_device_request audio_request_for(bool played_along, audio_driver driver) {
  const bool pulse = driver == audio_driver::pulseaudio;
  audio_device_request r;
  if (!played_along) {
    // Through PulseAudio, the server holds four callbacks: it then asks for
    // about one callback at a time (it asks for a quarter of what it holds),
    // where holding one it woke the device four times a callback.
    r.frames = audio_tune_frames;
    r.server_buffer_ms = pulse ? 171 : 0;
  } else if (driver == audio_driver::pipewire) {
    r.frames = 128;
  } else if (pulse) {
    r.frames = audio_keys_frames;
    r.server_buffer_ms = 11;  // one callback, as the library asks
  } else {
    r.frames = audio_keys_frames;
  }
  return r;
}

// What a PulseAudio server is asked to hold for a stream written to it
// directly, in bytes of 16-bit mono samples at 48 kHz (the server's own
// buffer attributes: target length, the least it asks for at a time, what
// it waits for before it starts), and how a change reaches it.
struct pulse_buffer_request {
  uint32_t target_bytes = 0;
  uint32_t min_request_bytes = 0;
  uint32_t prebuffer_bytes = 0;
  // The server asks for samples each time it has played min_request_bytes,
  // and its sink holds no more than that (the server's early requests):
  // the rest of what it holds is in the stream's queue, where a write may
  // still replace it.
  bool early_requests = false;
  // Nonzero: changes are written again over what the server holds, as soon
  // as they are queued, and heard this long after their score time
  // (timeline_rewrite_open); samples the sink has already taken, the server
  // takes back from it.
  int64_t reach_ns = 0;
};

// Keys hold 40 ms, four times what a 10 ms client of the server's own
// (pacat --latency-msec=10) holds, so that neither a server stall nor a
// busy machine's late wake-up empties it, and yet a tone is heard 10 ms
// after its score time: each change is written again over what the server
// holds as soon as it is queued. The 10 ms are what the change's way to the
// server takes on a busy machine, measured as a user without real-time
// scheduling with one busy loop per core (docs/BENCHMARKS.md): at 4 ms most
// breaks came short, at 8 ms one in a run or two; a change that comes later
// still is heard as soon as it can be. The server asks for 4 ms at a time and
// its sink holds 4 ms, as much as a 10 ms client's, so that a change seldom
// has to be taken back from the sink. A tune nobody plays along to holds
// half a second and is asked for in quarter seconds, so the client wakes
// four times a second, and a busy machine has that long to answer. After
// running dry the server waits for a whole buffer before it plays again (as
// it does for its own clients), rather than restarting with a step it may
// not keep ahead of.
inline pulse_buffer_request pulse_request_for(bool played_along) {
  constexpr uint32_t bytes_per_ms = 48 * 2;
  pulse_buffer_request r;
  if (played_along) {
    r.target_bytes = 40 * bytes_per_ms;
    r.min_request_bytes = 4 * bytes_per_ms;
    r.early_requests = true;
    r.reach_ns = 10000000;
  } else {
    r.target_bytes = 500 * bytes_per_ms;
    r.min_request_bytes = 250 * bytes_per_ms;
  }
  r.prebuffer_bytes = r.target_bytes;
  return r;
}

// How far behind the end of what was given a change may still be written:
// all the server holds (its target, a request more while it asks, and the
// sink's share), with room for a late reply.
inline int64_t pulse_rewritable_samples(const pulse_buffer_request& r) {
  return (r.target_bytes + 2 * r.min_request_bytes) / 2 + 10 * 48;
}

// The quantum (frames at 48 kHz) a stream written to PipeWire directly asks
// its graph for, as its node latency: the graph's cycle follows the
// shortest any of its streams asks for, and the stream's data thread wakes
// once a cycle, with that long to answer before the sink plays a gap.
// - Keys: 512 frames (10.7 ms). Measured as a user without real-time
//   scheduling, with one busy loop per core (docs/BENCHMARKS.md), 128
//   frames (2.7 ms) left whole cycles unfilled in most runs of 200 keys,
//   and 256 frames (5.3 ms) held in one run and dropped cycles where the
//   server shared the busy loops' session: 512 is a step above the
//   smallest that held, and still answers a key sooner than the reference
//   client (pacat --latency-msec=10).
// - A tune nobody plays along to: the largest quantum a graph takes by
//   default (2048 frames, 43 ms), so that it wakes about 23 times a second
//   where nothing else on the sink asks for less.
constexpr uint32_t pipewire_keys_quantum = 512;
constexpr uint32_t pipewire_tune_quantum = 2048;
inline uint32_t pipewire_quantum_for(bool played_along) {
  return played_along ? pipewire_keys_quantum : pipewire_tune_quantum;
}

// Whether a PipeWire server runs for this user: its socket is where its
// client library looks for it.
inline bool pipewire_running() {
  if (const char* remote = std::getenv("PIPEWIRE_REMOTE"); remote && *remote) return true;
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return false;
  const std::string socket = std::string(dir) + "/pipewire-0";
  return access(socket.c_str(), F_OK) == 0;
}

// The audio modules, one row each, and the MIDI module (midi_module.h),
// loaded from the same folder for the same reason. The build makes each from
// sound/modules/audio_<kind>.cpp against its client library and installs it
// (CMakeLists.txt reads these rows: each one's kind, file, library and
// `optional` stay on its first line), the package carries each one built
// (tests/package_test.sh reads them too), and the loader tries the audio
// ones in the order the backend chooses (audio_backend_for); the menu
// program loads the MIDI one (midi_input.h).
enum class audio_module_kind { pipewire, pulse, sdl, midi };
struct audio_module_row {
  audio_module_kind kind;
  // Its file, in the module folder beside the programs (audio_module_folder).
  const char* file;
  // The client library it is built against, as pkg-config names it.
  const char* library;
  // A build that does not find the library goes without the module (the
  // loader skips a module that is not there); otherwise the build fails.
  bool optional;
  // What it is for.
  const char* purpose;
};
constexpr audio_module_row audio_modules[] = {
    {audio_module_kind::pipewire, "libtonarello_audio_pipewire.so", "libpipewire-0.3", true,
     "a stream of a PipeWire server's own graph, tried first where one runs"},
    {audio_module_kind::pulse, "libtonarello_audio_pulse.so", "libpulse", false,
     "PulseAudio written to directly, tried first where no PipeWire server runs, and where one "
     "runs without the PipeWire module"},
    {audio_module_kind::sdl, "libtonarello_audio.so", "sdl2", false,
     "the sound library, which finds every other system: tried after either, and alone where "
     "SDL_AUDIODRIVER names one of its drivers"},
    {audio_module_kind::midi, "libtonarello_midi_pipewire.so", "libpipewire-0.3", true,
     "no audio device: the MIDI keyboards of a PipeWire graph, read by the menu program "
     "(midi_module.h is its interface)"},
};
constexpr const char* audio_module_file(audio_module_kind kind) {
  for (const audio_module_row& row : audio_modules)
    if (row.kind == kind) return row.file;
  return nullptr;
}
// The most modules a backend tries.
constexpr int audio_module_most = 3;

// The backend: which modules to try, in order, until one opens a device,
// and which driver the sound library's module tries first. Decided here
// alone, from the user's SDL_AUDIODRIVER (sdl_driver) and whether a
// PipeWire server runs (pipewire_socket):
// - where the user named a driver of the sound library, the sound library
//   alone, with that driver;
// - where a PipeWire server runs, a stream of its own graph
//   (audio_pipewire.cpp); where that module is missing, PulseAudio written
//   to directly, through the server's PulseAudio service: measured as a
//   normal user under one busy loop per core (docs/BENCHMARKS.md), it kept
//   the first tones after the device opens whole where the sound library's
//   PipeWire driver dropped parts of them; then the sound library through
//   its PipeWire driver (its default order tries PulseAudio first, which
//   the module before has tried);
// - elsewhere PulseAudio written to directly, then the sound library, which
//   finds every other system.
// A module missing from the installation (a build without libpipewire) is
// skipped by the loader.
struct audio_backend {
  // The modules' files, in the order they are tried.
  const char* modules[audio_module_most] = {};
  int module_count = 0;
  // The sound library's module is the only one tried: the program sets how
  // much a PulseAudio server is to hold for its PulseAudio driver
  // (PULSE_LATENCY_MSEC), which a stream written to the server directly
  // would take for its own.
  bool sound_library_alone = false;
  // The sound library's driver to try before its own order; null: none.
  const char* sdl_driver_first = nullptr;
};
inline audio_backend audio_backend_for(const char* sdl_driver, bool pipewire_socket) {
  audio_backend b;
  if (sdl_driver && *sdl_driver) {
    b.modules[b.module_count++] = audio_module_file(audio_module_kind::sdl);
    b.sound_library_alone = true;
    return b;
  }
  if (pipewire_socket) b.modules[b.module_count++] = audio_module_file(audio_module_kind::pipewire);
  b.modules[b.module_count++] = audio_module_file(audio_module_kind::pulse);
  b.modules[b.module_count++] = audio_module_file(audio_module_kind::sdl);
  if (pipewire_socket) b.sdl_driver_first = audio_driver_name(audio_driver::pipewire);
  return b;
}
// The backend for this process's environment.
inline audio_backend audio_backend_here() {
  return audio_backend_for(std::getenv("SDL_AUDIODRIVER"), pipewire_running());
}

}  // namespace tonarello

// The one symbol the module exports.
extern "C" const tonarello::audio_module_api* tonarello_audio_module();

// The audio device lives in a module of its own, loaded at run time: the
// sound library drags in dozens of shared libraries (display servers
// included) whose loading would otherwise delay the first paint of every
// program. This is the module's whole interface; the console's audio thread
// is its only caller.
#pragma once

#include <cstdint>
#include <cstring>

namespace tonarello {

struct device_state;

constexpr uint32_t audio_module_version = 4;

// How a device is asked for: its callback size, and how much a PulseAudio
// server is to hold (ms; 0: what the sound library asks, one callback).
struct audio_device_request {
  uint32_t frames = 0;
  uint32_t server_buffer_ms = 0;
};

// For a device through `driver` (the sound library's name for it). A tune
// nobody plays along to gets a large buffer, which a busy machine cannot
// empty, and which wakes it seldom. Keys get a short callback, as short as
// the server lets the device stay safe: a tone waits for the callback after
// its key, so its latency grows with the callback's length.
// - PipeWire pulls from the device once per cycle of its graph, whose
//   cycle follows the shortest callback asked for, and runs the graph in a
//   real-time thread: 128 frames (2.7 ms) play without a break.
// - Through PulseAudio, 512 frames (10.7 ms) with the server holding one
//   callback: at 256 frames a busy machine empties it, and with the server
//   holding 10 ms behind 256 frames, its requests come in a pattern that
//   needs as much lead, and the tone came no sooner.
// - Any other driver keeps 512 frames, the device's whole buffer.
// In every case, no more than audio_tune_frames / audio_keys_frames.
inline audio_device_request audio_request_for(bool played_along, const char* driver) {
  const bool pulse = driver && std::strcmp(driver, "pulseaudio") == 0;
  const bool pipewire = driver && std::strcmp(driver, "pipewire") == 0;
  audio_device_request r;
  if (!played_along) {
    // Through PulseAudio, the server holds four callbacks: it then asks for
    // about one callback at a time (it asks for a quarter of what it holds),
    // where holding one it woke the device four times a callback.
    r.frames = 2048;
    r.server_buffer_ms = pulse ? 171 : 0;
  } else if (pipewire) {
    r.frames = 128;
  } else if (pulse) {
    r.frames = 512;
    r.server_buffer_ms = 11;  // one callback, as the library asks
  } else {
    r.frames = 512;
  }
  return r;
}

struct audio_module_api {
  uint32_t version;
  // Opens the default device (PipeWire's own where a PipeWire server runs,
  // unless SDL_AUDIODRIVER says otherwise), playing the device state's queue at
  // its score times (played_along: keys, with the least lead the device
  // allows; see audio_request_for); false when there is no device.
  // set_server_buffer: the program owns PULSE_LATENCY_MSEC, which tells a
  // PulseAudio client library how much the server is to hold.
  bool (*open)(device_state* device, float amplitude, bool played_along, bool set_server_buffer);
  // Whether everything queued has been played, the last edge settled.
  bool (*played_out)();
  // Closes the device; release: and the sound library's connection to the
  // sound server too, so that nothing of it wakes while nothing sounds.
  void (*close)(bool release);
  // Gives back whatever the sound library took for itself.
  void (*quit)();
  // Underruns the device had since it opened, as its callbacks showed.
  int64_t (*underruns)();
};

}  // namespace tonarello

// The one symbol the module exports.
extern "C" const tonarello::audio_module_api* tonarello_audio_module();

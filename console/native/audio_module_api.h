// What a sound module gives the audio device (audio_device.h): the calls
// that open, feed and close one system's device, whichever way the edition
// reaches it (a module loaded at run time, or one built in). The device's
// thread is their only caller.
#pragma once

#include <cstdint>

#include "synth.h"

namespace tonarello {

struct device_state;

constexpr uint32_t audio_module_version = 8;

// How the device is opened: a tune nobody plays along to gets a large
// buffer, which a busy machine cannot empty, and which wakes it seldom; keys
// played along to get a short one, so that a tone follows its key at once.
// The longest callbacks, in frames at 48 kHz, for each (the sound library's
// drivers may get shorter ones: see audio_request_for).
constexpr uint32_t audio_tune_frames = 2048;
constexpr uint32_t audio_keys_frames = 512;

// What opening a device found.
enum class audio_open_result : uint32_t {
  opened,
  // No device: the next module may look further.
  no_device,
  // A sound server took the connection and did not answer in time. Every
  // other way to it would wait as long (the sound library's PulseAudio
  // driver, and its ALSA driver through ALSA's PulseAudio plugin, for the
  // client library's half minute): nothing more is tried.
  no_answer,
};

struct audio_module_api {
  uint32_t version;
  // Opens the default device (PipeWire's own where a PipeWire server runs,
  // unless SDL_AUDIODRIVER says otherwise), playing the queue of `state` at
  // its score times (played_along: keys, with the least lead the device
  // allows; see audio_request_for), rendered at amplitude through the
  // speaker model the top program chose.
  // set_server_buffer: the program owns PULSE_LATENCY_MSEC, which tells a
  // PulseAudio client library how much the server is to hold.
  // A module that has played may keep a device open while its server is
  // away, silent until the server is back (see lost).
  audio_open_result (*open)(device_state* state, float amplitude, speaker_model speaker,
                            bool played_along, bool set_server_buffer);
  // Whether everything queued has been played, the last edge settled.
  bool (*played_out)();
  // Closes the device; release: and the sound library's connection to the
  // sound server too, so that nothing of it wakes while nothing sounds.
  void (*close)(bool release);
  // Gives back whatever the sound library took for itself.
  void (*quit)();
  // Underruns the device had since it opened, as its callbacks showed.
  int64_t (*underruns)();
  // Whether some of what was to be heard since the device first opened was
  // not: its server went away, or the device stopped, while it played.
  bool (*lost)();
  // A change was queued (called by the program that queued it, at once):
  // a device that writes changes over what its server holds wakes to write
  // it. Null where the device only waits for its server's requests.
  void (*changed)();
  // Whether a device of this module has played since it was loaded: its
  // server or library asked it for samples. A stream nothing links to a
  // sink (a PipeWire graph with no session manager) is never asked.
  bool (*heard)();
};

}  // namespace tonarello

// The audio device lives in a module of its own, loaded at run time: the
// sound library drags in dozens of shared libraries (display servers
// included) whose loading would otherwise delay the first paint of every
// program. This is the module's whole interface; the console's audio thread
// is its only caller.
#pragma once

#include <cstdint>

namespace tonarello {

struct device_state;

constexpr uint32_t audio_module_version = 3;

struct audio_module_api {
  uint32_t version;
  // Opens the default device with callbacks of `frames` frames, playing the
  // device state's queue at its score times (played_along: keys, with the least
  // lead the device allows); false when there is no device.
  bool (*open)(device_state* device, float amplitude, uint32_t frames, bool played_along);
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

// The audio device lives in a module of its own, loaded at run time on a
// thread of its own: the sound library drags in dozens of shared libraries
// (display servers included) whose loading would otherwise delay the first
// paint of every program. This is the module's whole interface.
#pragma once

#include <cstdint>

namespace tonarello {

struct shared_segment;

constexpr uint32_t audio_module_version = 2;

struct audio_module_api {
  uint32_t version;
  void (*start)(shared_segment* segment, float amplitude);
  void (*wait_ready)(int max_wait_ms);
  void (*sleep)();
  void (*wake)();
  void (*stop)(int max_wait_ms);
  // True once a search for a device found none and none was ever opened.
  bool (*found_no_device)();
};

}  // namespace tonarello

// The one symbol the module exports.
extern "C" const tonarello::audio_module_api* tonarello_audio_module();

// The top program's audio device (device.h) on this system: its modules,
// loaded at run time from checked private copies, the priority its thread
// asks for, and the device (native/audio_device.h) as an output, its row.
#include "device.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_device.h"
#include "clock.h"
#include "device_state.h"
#include "launch.h"
#include "module_loader.h"
#include "modules/audio_module.h"
#include "output.h"

namespace tonarello {
namespace {

// Loads the module from a checked private copy (module_loader.h), and takes
// its calls if they are of this program's version.
const audio_module_api* load_module(const std::string& path) {
  void* handle = open_checked_library(path);
  if (!handle) return nullptr;
  using entry_fn = const audio_module_api* (*)();
  auto entry = reinterpret_cast<entry_fn>(dlsym(handle, "tonarello_audio_module"));
  const audio_module_api* api = entry ? entry() : nullptr;
  return api && api->version == audio_module_version ? api : nullptr;
}

// Audio programs ask for real-time scheduling so that a busy machine does
// not starve the device. Asked for by this thread before it starts the
// sound library, whose threads (its device thread and the sound server
// client's) inherit it. Where the system does not grant it (no
// RLIMIT_RTPRIO, not privileged) the thread stays as it was.
void ask_for_priority() {
  int policy = 0;
  sched_param param = {};
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 &&
      (policy == SCHED_FIFO || policy == SCHED_RR))
    return;
  rlimit limit = {};
  int priority = 10;
  if (geteuid() != 0) {
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<int>(limit.rlim_cur) < priority)
      priority = static_cast<int>(limit.rlim_cur);
  }
  param.sched_priority = priority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// The top program's device, once it has started.
audio_device* the_device = nullptr;

std::string module_path(const char* name) { return audio_module_folder() + "/" + name; }

// Starts the top program's device over the modules this environment's
// backend names, loaded from beside the program.
audio_device* start_device(device_state& state, float amplitude, speaker_model speaker) {
  audio_platform platform;
  platform.now_ns = monotonic_ns;
  platform.pause_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  platform.ask_for_priority = ask_for_priority;
  // How much a PulseAudio server holds for the device is told to its client
  // library in the environment. Set here, before any other thread runs, so
  // that the device's later changes of it replace a value and never grow the
  // environment under a thread that reads it.
  const audio_backend backend = audio_backend_here();
  for (int i = 0; i < backend.module_count; ++i)
    platform.modules.push_back(
        [path = module_path(backend.modules[i])] { return load_module(path); });
  if (backend.sound_library_alone && !std::getenv("PULSE_LATENCY_MSEC")) {
    const uint32_t tune_ms = audio_request_for(false, audio_driver::pulseaudio).server_buffer_ms;
    setenv("PULSE_LATENCY_MSEC", std::to_string(tune_ms).c_str(), 1);
    platform.sets_server_buffer = true;
  }
  return audio_device::start(state, amplitude, speaker, std::move(platform));
}

}  // namespace

std::string audio_module_folder() {
  std::string folder = own_directory();
  if (folder.empty()) return folder;
  // The program's own folder is a real path, so each ".." of the relative
  // path takes its last part off.
  std::string rel = AUDIO_MODULE_RELDIR;
  while (rel.rfind("../", 0) == 0 || rel == "..") {
    folder.erase(folder.rfind('/'));
    if (folder.empty()) folder = "/";
    rel.erase(0, rel.size() > 2 ? 3 : 2);
  }
  if (!rel.empty()) folder += (folder == "/" ? "" : "/") + rel;
  return folder;
}

bool audio_never_played() { return the_device && the_device->never_played(); }

// The device as an output: its row of the table.

// A child feeds the device its parent opened, whose queue is its part: in
// the shared mapping only, which the programs and the device's thread all
// write, so never copied nor handed back.
extern const output device_output = {
    "auto",
    false,
    nullptr,
    true,
    nullptr,
    [](const output_parts& parts, const output_setup& setup) {
      if (!setup.virtual_clock)
        the_device =
            start_device(parts.of<device_state>(device_output), setup.amplitude, setup.speaker);
    },
    [](const output_parts& parts, bool owns_outputs, bool) -> std::unique_ptr<speaker_sink> {
      device_state& device = parts.of<device_state>(device_output);
      if (!device.queue_consumer.load()) return nullptr;
      return audio_device::sink(device, parts.speaker, parts.clock,
                                owns_outputs ? the_device : nullptr, monotonic_ns);
    },
    nullptr,
    nullptr,
    {sizeof(device_state), alignof(device_state), true, make_part<device_state>,
     [](const void* p) { return device_state_valid(*static_cast<const device_state*>(p)); },
     nullptr, nullptr, nullptr},
};

}  // namespace tonarello

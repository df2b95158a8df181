/*
 * Loads the sound module on a detached thread and forwards the console's audio calls to it.
 * audio_start comes first; load then publishes the module's table through an atomic pointer, and
 * while that is null, sleep, wake and stop reach no device. A failed load leaves it null and
 * clears queue_consumer.
 */
#include "audio.h"

#include <dlfcn.h>

#include <atomic>
#include <string>
#include <thread>

#include "audio_module.h"
#include "clock.h"
#include "launch.h"
#include "shared.h"

namespace tonarello {
namespace {

std::atomic<const audio_module_api*> module{nullptr};
std::atomic<bool> loading{false};
std::atomic<bool> stopping{false};
std::atomic<bool> no_module{false};

// Beside the programs, where the build and the installation both put it.
std::string module_path() { return own_directory() + "/" AUDIO_MODULE_RELPATH; }

void load(shared_segment* segment, float amplitude, std::string path) {
  const audio_module_api* api = nullptr;
  if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    using entry_fn = const audio_module_api* (*)();
    if (auto entry = reinterpret_cast<entry_fn>(dlsym(handle, "tonarello_audio_module"))) {
      api = entry();
      // A table of another version may be laid out differently, so it counts as no module.
      if (api && api->version != audio_module_version) api = nullptr;
    }
  }
  if (!api || stopping.load()) {
    // No way to sound: the programs go on silently, and nothing fills the
    // queue any more.
    segment->queue_consumer.store(0, std::memory_order_release);
    // A load cut short by stopping does not count as a missing device.
    if (!api) no_module.store(true);
    loading.store(false);
    return;
  }
  api->start(segment, amplitude);
  // Stored before loading is cleared, so a waiter released by loading finds the pointer set.
  module.store(api);
  loading.store(false);
}

}  // namespace

void audio_start(shared_segment* segment, float amplitude) {
  // Changes made before the device runs wait in the queue.
  segment->queue_consumer.store(1, std::memory_order_release);
  // Set before the thread exists, so that load's own clearing always comes later.
  loading.store(true);
  std::thread(load, segment, amplitude, module_path()).detach();
}

void audio_wait_ready(int max_wait_ms) {
  const int64_t give_up = monotonic_ns() + int64_t{max_wait_ms} * 1000000;
  while (loading.load() && monotonic_ns() < give_up) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  // Both waits share one budget: of 500 ms, 120 spent loading leave the module at most 380.
  const int64_t left_ms = (give_up - monotonic_ns()) / 1000000;
  if (const audio_module_api* api = module.load())
    api->wait_ready(left_ms > 0 ? static_cast<int>(left_ms) : 0);
}

void audio_sleep() {
  if (const audio_module_api* api = module.load()) api->sleep();
}

void audio_wake() {
  if (const audio_module_api* api = module.load()) api->wake();
}

bool audio_found_no_device() {
  if (no_module.load()) return true;
  const audio_module_api* api = module.load();
  return api && api->found_no_device();
}

void audio_stop(int max_wait_ms) {
  // Set first, so that a load still inside dlopen sees it and skips start.
  stopping.store(true);
  if (const audio_module_api* api = module.load()) api->stop(max_wait_ms);
}

}  // namespace tonarello

// The audio device on Windows: a WASAPI stream in shared mode, event-driven,
// opened and run by a thread of the top program for the whole run, so that
// no program waits for the device to open: what is queued meanwhile plays
// once it runs. It renders, through
// the core's device timeline, the changes that every program of the run
// queues (the top program and the players it starts, into the queue the
// mapping holds beside the segment).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "change_queue.h"
#include "posix/clock.h"
#include "speaker_out.h"
#include "synth.h"
#include "windows_api.h"

namespace tonarello {

// What the programs share with the device, in the mapping only (never
// copied): the queue, and whether a device takes from it.
struct device_area {
  std::atomic<uint32_t> consumer{0};
  change_queue queue;
};

class wasapi_device {
 public:
  // Starts the thread that opens the default render device and then plays
  // what area's queue is given; the programs queue their changes from now
  // on. False when the thread could not be had.
  bool start(device_area& area, float amplitude, speaker_model speaker);
  // Waits, no longer than wait_ms, until everything queued has been heard
  // (a device still opening by then is given up), then closes the device.
  void stop(int wait_ms);
  // After stop: whether a device opened.
  bool opened() const { return opened_.load(std::memory_order_acquire); }

 private:
  static DWORD WINAPI thread_main(void* self);
  void play();

  device_area* area_ = nullptr;
  float amplitude_ = 0;
  speaker_model speaker_ = speaker_model::ideal;
  HANDLE thread_ = nullptr;
  std::atomic<bool> opened_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> stop_by_ns_{0};
};

// The speaker's changes into the device's queue, on the monotonic clock.
class device_sink : public speaker_sink {
 public:
  // device: the top program's, which ends it; null in a player.
  device_sink(device_area& area, const clock_state& clock, wasapi_device* device)
      : area_(area), clock_(clock), device_(device) {}
  void change(int64_t at_ns, uint32_t divisor, bool keyed) override;
  void hush(int64_t at_ns) override { change(at_ns, 0, false); }
  void end_run(int64_t end_ns, bool at_once) override;
  bool found_no_device() const override { return device_ && !device_->opened(); }

 private:
  device_area& area_;
  const clock_state& clock_;
  wasapi_device* device_;
};

}  // namespace tonarello

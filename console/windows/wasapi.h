// The audio device on Windows: a WASAPI stream in shared mode, event-driven,
// run by a thread of the top program for the whole run. It renders, through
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
  // Opens the default render device in a thread of its own, which then
  // plays what area's queue is given; false when no device could be had.
  bool start(device_area& area, float amplitude, speaker_model speaker);
  // Waits, no longer than wait_ms, until everything queued has been heard,
  // then closes the device.
  void stop(int wait_ms);
  bool opened() const { return opened_; }

 private:
  static DWORD WINAPI thread_main(void* self);
  void play();

  device_area* area_ = nullptr;
  float amplitude_ = 0;
  speaker_model speaker_ = speaker_model::ideal;
  HANDLE thread_ = nullptr;
  HANDLE opened_event_ = nullptr;
  bool opened_ = false;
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

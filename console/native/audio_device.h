// The top program's audio device: a thread of its own that opens and closes
// one system's device (through the first of its sound modules that loads
// and finds one) as the programs sound, and lets the last sound play out;
// and the device's sink, through which this program and any child it
// starts queue the speaker's changes (device_state.h) for it to play, each
// at its score time. The edition gives it its modules, its clock and the
// way its thread asks for time on a busy machine (audio_platform).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio_module_api.h"
#include "device_state.h"
#include "score_clock.h"
#include "speaker_out.h"
#include "synth.h"

namespace tonarello {

// How the device is opened: for a tune, or for keys played along to.
enum class audio_mode { tune, keys };

// What the edition gives the device.
struct audio_platform {
  // The modules to try, in order: each loads its module and gives its
  // calls, or null where it cannot be had. The next is tried while none
  // has found a device.
  std::vector<std::function<const audio_module_api*()>> modules;
  // The monotonic clock, in nanoseconds (the changes' times are on it),
  // and a pause of the calling thread for ms milliseconds.
  int64_t (*now_ns)() = nullptr;
  void (*pause_ms)(int ms) = nullptr;
  // Asks for time on a busy machine for the calling thread, before it
  // starts a sound library whose threads inherit it; null: nothing to ask.
  void (*ask_for_priority)() = nullptr;
  // The device tells a sound server how much to hold (the modules'
  // set_server_buffer).
  bool sets_server_buffer = false;
};

class audio_device {
 public:
  // Starts the thread, which opens the device for a tune in the background:
  // neither the first paint nor the first tone waits for it. Changes queued
  // meanwhile are played once it runs; when no device can be had, the
  // programs go on silently. The device renders at amplitude through the
  // speaker model given. Made once, as the top program sets the device up,
  // and never destroyed: the thread is detached, so that an end of the
  // program while a device is still being looked for never waits longer
  // than it chooses to.
  static audio_device* start(device_state& state, float amplitude, speaker_model speaker,
                             audio_platform platform);

  // Something sounds: the device is to be open, in `mode` if it has to be
  // opened now.
  void want(audio_mode mode);
  // A change was queued: a device that writes it over what its sound server
  // holds is woken to write it now.
  void changed();
  // A tune may follow (a child program starts): the device is opened for
  // one, or reopened for one if it plays keys and nothing sounds (silent).
  void prefer_tune(bool silent);
  // A key was read: a device open for a tune is reopened for keys if
  // nothing sounds (the 30 ms of silence a note key begins with covers the
  // time that takes).
  void prefer_keys(bool silent);
  // The program waits for a key: once what was queued has played, the
  // device is let go if nothing sounds (silent), so that nothing wakes while
  // it waits.
  void sleep(bool silent);
  // Lets what is queued be heard (at most max_wait_ms), then closes and
  // gives back what the sound library took.
  void stop(int max_wait_ms);

  // True when looking for a device found none (or no module to open one
  // with) and none was ever opened: nothing of the run was heard.
  bool none_found();
  // True when a device opened and, at the run's end, had never played what
  // was to sound on it (a stream nothing linked to a sink): nothing of the
  // run was heard.
  bool never_played();
  // True when, after a device had played, some of what was to be heard was
  // not: its sound server went away, or the device stopped, for a while.
  bool lost_sound();

  // The device's sink: this program's changes go in the queue of state,
  // at monotonic times on clock; device is the one this program owns (the
  // top program, which started it) and opens, closes and waits for, null in
  // a child, whose changes only go in the queue. speaker tells whether
  // anything sounds; now_ns is the monotonic clock.
  static std::unique_ptr<speaker_sink> sink(device_state& state, const speaker_state& speaker,
                                            const clock_state& clock, audio_device* device,
                                            int64_t (*now_ns)());

 private:
  audio_device(device_state& state, float amplitude, speaker_model speaker,
               audio_platform platform);
  // The thread: the platform's modules are tried in order; everything the
  // thread and the program share is under one lock.
  void serve();
  // Waits (at most max_ms) for what is queued to be heard.
  void wait_played_out(const audio_module_api* api, audio_mode mode, int max_ms,
                       int64_t opened_ns) const;
  bool none_found_locked() const;
  bool never_played_locked() const;

  std::mutex lock_;
  std::condition_variable changed_;
  device_state& state_;
  const float amplitude_;
  const speaker_model speaker_;
  const audio_platform platform_;
  // What the program asks for.
  bool want_open_ = true;
  audio_mode want_mode_ = audio_mode::tune;
  bool want_reopen_ = false;
  bool stop_ = false;
  int stop_wait_ms_ = 0;
  // What the thread has done.
  // A module is looking for a device (in its open).
  bool opening_ = false;
  bool open_ = false;
  audio_mode open_mode_ = audio_mode::tune;
  bool ever_opened_ = false;
  // When a device first opened in this run.
  int64_t first_opened_ns_ = 0;
  // A device of the module played (audio_module_api::heard), as of the
  // last opening or the end.
  bool heard_ = false;
  bool none_found_ = false;
  // Something was to sound (a tone was asked for).
  bool sounded_ = false;
  // Some of what was to be heard was not: the device stopped playing.
  bool lost_ = false;
  bool done_ = false;
  // The module in use, told of each change queued (changed), outside the
  // lock.
  std::atomic<const audio_module_api*> module_{nullptr};
};

}  // namespace tonarello

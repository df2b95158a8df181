// The audio device, an output (TONARELLO_AUDIO=auto, the default; its sink
// and row are in device.cpp): the top program's device, owned by one thread
// of its own, which loads the sound module (modules/), opens and closes the
// device and lets the last sound play out. The device plays the changes queued in the shared
// segment by this program and by any child it starts, each at its score time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "change_queue.h"
#include "synth.h"

namespace tonarello {

// What the programs and the top program's device share, in the segment:
// the queue the device plays, and how far behind the score it sounds.
// Written by the device's thread and by whichever program sounds; never
// copied, so it lives in the shared mapping only.
struct device_state {
  // 1 while a device plays (or is being looked for): changes go in the queue.
  std::atomic<uint32_t> queue_consumer{0};
  change_queue queue;
  // While the device runs (heard_known 1), the sound heard at monotonic
  // time x was asked for at x - heard_lag_ns.
  std::atomic<uint32_t> heard_known{0};
  std::atomic<int64_t> heard_lag_ns{0};
  // Monotonic score time of the last change queued.
  int64_t last_change_ns = 0;
};
// Whether a state another process wrote is one these calls could have left.
bool device_state_valid(const device_state& d);

// How the device is opened. A tune nobody plays along to gets a large
// buffer, which a busy machine cannot empty; keys played along to get a
// short one, so that a tone follows its key at once.
enum class audio_mode { tune, keys };

// The longest callbacks, in frames at 48 kHz, for each mode (the device's
// driver may get shorter ones: see audio_request_for).
constexpr uint32_t audio_tune_frames = 2048;
constexpr uint32_t audio_keys_frames = 512;

// Starts the thread, which opens the device for a tune in the background:
// neither the first paint nor the first tone waits for it. Changes queued
// meanwhile are played once it runs; when no device can be had, the
// programs go on silently. The device renders at amplitude through the
// speaker model given.
void audio_start(device_state* device, float amplitude, speaker_model speaker);

// Something sounds: the device is to be open, in `mode` if it has to be
// opened now.
void audio_want(audio_mode mode);

// A change was queued: a device that writes it over what its sound server
// holds is woken to write it now.
void audio_changed();

// A tune may follow (a child program starts): the device is opened for one,
// or reopened for one if it plays keys and nothing sounds (silent).
void audio_prefer_tune(bool silent);

// A key was read: a device open for a tune is reopened for keys if nothing
// sounds (the 30 ms of silence a note key begins with covers the time that
// takes).
void audio_prefer_keys(bool silent);

// The program waits for a key: once what was queued has played, the device
// is let go if nothing sounds (silent), so that nothing wakes while it waits.
void audio_sleep(bool silent);

// Lets what is queued be heard (at most max_wait_ms), then closes and gives
// back what the sound library took.
void audio_stop(int max_wait_ms);

// True when looking for a device found none (or no module to open one
// with) and none was ever opened: nothing of the run was heard.
bool audio_none_found();

// True when a device opened and, at the run's end, had never played what
// was to sound on it (a stream nothing linked to a sink): nothing of the
// run was heard.
bool audio_never_played();

// Where the audio modules are looked for: beside the programs, where the
// build and the installation both put them; empty when where this program
// lives cannot be told.
std::string audio_module_folder();

// True when, after a device had played, some of what was to be heard was
// not: its sound server went away, or the device stopped, for a while.
bool audio_lost_sound();

}  // namespace tonarello

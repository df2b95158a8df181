// The speaker: what the programs ask of it (a tone, silence, a wait, a key
// read), put on one score timeline and fed to its outputs, the sinks. The
// PC speaker, the audio device and the WAV recording are sinks; each is
// given the same time-stamped changes and does with them what its output
// needs. The console calls this module once for every sound, nosound, delay
// and key wait, and knows nothing of the outputs.
//
// Score time: a change is placed where the program's waits put it, at the
// deadline of the wait before it or at the arrival of the key it answers,
// not at the moment the call happened to run; a program woken late by a
// busy machine leaves no trace in the sound.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "wait_chain.h"

namespace tonarello {

// The speaker as the programs last set it. Plain data: it lives in the
// segment a program shares with its child, which goes on from it.
struct speaker_state {
  uint32_t freq_hz = 0;  // 0: silent
};
// Whether a state another process wrote is one speaker_out could have left.
bool speaker_state_valid(const speaker_state& s);

// Times are nanoseconds of score time since the top program began (the
// virtual clock's time, under the virtual clock).
class speaker_sink {
 public:
  virtual ~speaker_sink() = default;
  // At at_ns the speaker takes timer divisor `divisor` (0: silence), as the
  // PC's timer is given it; keyed when the change answers a key.
  virtual void change(int64_t at_ns, uint32_t divisor, bool keyed) = 0;
  // The program waits until at_ns: nothing will be placed before it.
  virtual void reached(int64_t at_ns) { (void)at_ns; }
  // A key was read: what the program does next is played along to.
  virtual void key_read() {}
  // Whether waiting for a key with nothing sounding lets something go.
  virtual bool can_idle() const { return false; }
  virtual void idle() {}
  // A child program is about to run and may sound.
  virtual void before_child() {}
  // See speaker_out::hush.
  virtual void hush(int64_t at_ns) { (void)at_ns; }
  // How long a frame drawn now must wait so that the screen does not run
  // more than screen_lead_ns ahead of what is heard.
  virtual int64_t screen_hold_ns() const { return 0; }
  // The top program ends at end_ns (at_once: ended by a signal, no waiting).
  virtual void end_run(int64_t end_ns, bool at_once) {
    (void)end_ns;
    (void)at_once;
  }
  // After end_run: the output looked for a device and found none, so
  // nothing of the run was heard.
  virtual bool found_no_device() const { return false; }
  // After end_run: the output played, and for a while could not (its sound
  // server went away), so part of the run was not heard.
  virtual bool lost_device() const { return false; }
};

// How far the screen may run ahead of the sound.
constexpr int64_t screen_lead_ns = 50 * 1000000LL;
// How long a key wait lasts with nothing sounding before sinks let go.
constexpr int64_t speaker_idle_ns = 500 * 1000000LL;

class speaker_out {
 public:
  // The speaker as state last had it (a child goes on from its parent's
  // state); the state is kept up to date with every change.
  explicit speaker_out(speaker_state& state);
  void add(std::unique_ptr<speaker_sink> sink);

  // sound(freq_hz) and nosound() (freq_hz 0) at now_ns. 1 to 18 Hz cannot be
  // set on the timer and change nothing; neither does the tone already on.
  void set(unsigned freq_hz, int64_t now_ns);
  // delay(duration_ms) begun at now_ns: its deadline, chained from the last.
  int64_t delay(unsigned duration_ms, int64_t now_ns);
  // A key that arrived at arrival_ns was read.
  void key_read(int64_t arrival_ns);
  // Something that is not a wait (a child program) ran; what the speaker
  // does now is not known to this program, so its next change is passed on
  // whatever it is.
  void break_chain() {
    chain_.break_chain();
    keyed_ = false;
    divisor_known_ = false;
  }
  // Silences the outputs that sound by themselves (the PC speaker, the
  // device) while a child is held stopped, leaving no mark on the recording,
  // whose timeline the child owns.
  void hush(int64_t now_ns);
  // The program was stopped for stopped_ns; its waits move with it.
  void shift(int64_t stopped_ns) { chain_.shift(stopped_ns); }

  // How long a key wait with nothing sounding lasts before idle(); -1: for
  // ever.
  int64_t idle_after_ns() const;
  void idle();
  void before_child();
  int64_t screen_hold_ns() const;
  // The top program ends at now_ns: what is queued is heard first, unless
  // at_once (ended by a signal).
  void end_run(int64_t now_ns, bool at_once);
  // After end_run: an output that was to be heard found no device.
  bool found_no_device() const;
  // After end_run: an output that was to be heard lost its device a while.
  bool lost_device() const;

  // The tone as last set (0: silent).
  unsigned freq_hz() const;

 private:
  speaker_state& state_;
  std::vector<std::unique_ptr<speaker_sink>> sinks_;
  wait_chain chain_;
  bool keyed_ = false;
  uint32_t divisor_ = 0;
  bool divisor_known_ = true;
};

}  // namespace tonarello

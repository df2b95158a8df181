// The recording as a speaker sink, the same for every native edition over
// its own recording's state and file calls (record_change, record_until,
// record_close on State): a child carries on the same timeline, and the
// program that started the recording completes the file (completes_file).
#pragma once

#include <cstdint>

#include "speaker_out.h"
#include "wav.h"

namespace tonarello {

template <class State>
class recording_sink : public speaker_sink {
 public:
  recording_sink(State& recording, bool completes_file)
      : recording_(recording), completes_file_(completes_file) {}
  void change(int64_t at_ns, uint32_t divisor, bool /*keyed*/) override {
    record_change(recording_, recording_pos(at_ns), divisor);
  }
  // The program is about to wait until at_ns, so the wait before this one
  // is over: what lies before its deadline goes into the file, nothing
  // later, and a program killed during a wait leaves nothing of it there.
  void reached(int64_t at_ns) override {
    if (passed_ns_ >= 0) record_until(recording_, recording_pos(passed_ns_));
    passed_ns_ = at_ns;
  }
  void end_run(int64_t end_ns, bool /*at_once*/) override {
    if (completes_file_) record_close(recording_, recording_pos(end_ns));
  }

 private:
  State& recording_;
  bool completes_file_;
  // The deadline of the wait the program is in, or came out of last.
  int64_t passed_ns_ = -1;
};

}  // namespace tonarello

// Score time: where a program stands in its tune. Deadlines for consecutive
// waits chain from the previous deadline, not from the moment the program
// woke up, so that a tune of many waits lasts exactly their sum however late
// each wake-up was. Times are nanoseconds on whatever clock the caller
// keeps (score time since the top program began, in the console).
#pragma once

#include <cstdint>

namespace tonarello {

class wait_chain {
 public:
  // The deadline for a wait of duration_ms that begins at now_ns.
  int64_t next_deadline(int64_t now_ns, unsigned duration_ms);
  // After anything that is not a wait (a child program, a stop), the next
  // wait starts from its own beginning.
  void break_chain() { chained_ = false; }
  // A key that arrived at at_ns was read: what the program does about it
  // counts from its arrival, or from the end of the wait before it when it
  // came during that wait (typed ahead, or read together with the keys
  // before it). An arrival can only move what follows later: a wait never
  // begins before the one before it has ended.
  void start_at(int64_t at_ns) {
    if (!chained_ || at_ns > deadline_ns_) deadline_ns_ = at_ns;
    chained_ = true;
  }
  // Where the program stands in its score at now_ns: the deadline of the
  // wait it last came out of (or the arrival of the key it answers), unless
  // the chain is broken or was left too long ago, then now_ns.
  int64_t score_point(int64_t now_ns) const;
  // The program was stopped for stopped_ns; its remaining waits move with it.
  void shift(int64_t stopped_ns) { deadline_ns_ += stopped_ns; }

 private:
  int64_t deadline_ns_ = 0;
  bool chained_ = false;
};

// How far behind its deadline a wait may begin and still chain: beyond this
// the program was held up by something else and catching up would rush.
constexpr int64_t chain_slack_ns = 250 * 1000000LL;

}  // namespace tonarello

// The keys of a run in the order they arrive, from every source, in one
// queue: the terminal's bytes through the key decoder (an unfinished
// sequence, a lone Esc, settled at its deadline; the terminal's answers
// taken out), and the codes of a source that gives them decoded. Each key
// keeps when it arrived. Pure: fed bytes or codes with their arrival (any
// one clock, in ns), it hands out the keys one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "keys.h"

namespace tonarello {

class key_reader {
 public:
  // Bytes from the terminal that arrived at at_ns. An Esc that their
  // lateness settles was known for one at its own deadline, not at their
  // arrival. Returns the key_reply bits of the answers among them.
  unsigned feed_terminal(const unsigned char* bytes, size_t count, int64_t at_ns);
  // A key code (0-255) from a source that gives codes, arrived at at_ns.
  // An Esc of the terminal's still unsettled then comes after it.
  void push(int code, int64_t at_ns);
  // While an answer to the start-up questions is due, until until_ns (-1:
  // none is), as key_decoder::await_answer.
  void await_answer(int64_t until_ns) { decoder_.await_answer(until_ns); }
  // When an unfinished sequence is to be settled, or -1 when none is.
  int64_t escape_deadline_ns() const { return decoder_.deadline_ns(); }
  // Settles an unfinished sequence whose deadline has passed by now_ns: its
  // keys arrived at that deadline.
  void expire(int64_t now_ns);

  bool key_waits() const { return next_ < codes_.size(); }
  // The next key not read yet, and when it arrived; false when none waits.
  bool take(int& code, int64_t& at_ns);

 private:
  key_decoder decoder_;
  // The keys not read yet, from next_ on, and when each arrived, side by
  // side; emptied once every key in them was read.
  std::vector<int> codes_;
  std::vector<int64_t> arrived_ns_;
  size_t next_ = 0;
};

}  // namespace tonarello

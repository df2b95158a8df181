// The keys of a run in the order they arrive, from every source, in one
// queue: the terminal's bytes through the key decoder (an unfinished
// sequence, a lone Esc, settled at its deadline; the terminal's answers
// taken out), and the codes of a source that gives them decoded. Each key
// keeps when it arrived. Pure: fed bytes or codes with their arrival (any
// one clock, in ns), it hands out the keys one by one. Beside it, the forms
// of the terminal's answers, for reading them where no key may be taken.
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

// The terminal's answers read where no key may be taken (before the
// terminal is given back, and by a program that reads no keys): their
// forms, byte by byte, so that a byte is read only while what waits is an
// answer.

// The kind of an answer that says where the cursor is, beside key_reply's.
constexpr unsigned cursor_report_kind = 4;

// An answer to one of the questions, from its first byte: ESC [ row ; col R
// (the cursor's place) or ESC [ ? digits ; ... c or u (the device
// attributes, the keyboard flags).
struct answer_form {
  enum step { fits, whole, none };
  int state = 0;  // 0 before ESC, 1 after it, 2 after [, 3 in the row, 4 the column, 5 after ?
  bool digits = false;
  unsigned kind = 0;  // once whole

  step feed(unsigned char byte);

 private:
  step advance(bool ok, int next);
  step end(bool ok, unsigned answer);
};

// The shortest answer of the forms above (ESC [ ? 6 c): anything shorter
// that waits on its own is a key.
constexpr int shortest_answer = 5;

// Picks the answer to the cursor query, ESC [ row ; col R, out of a byte
// stream; anything that does not fit starts the search again.
struct cursor_answer_parser {
  int state = 0;  // 0 before ESC, 1 after it, 2 in the row, 3 in the column
  int row = 0;
  int col = 0;

  // True once a whole answer has been read.
  bool feed(unsigned char byte);
};

}  // namespace tonarello

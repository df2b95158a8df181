// The run's input, a room of its own: the sources of keys it reads (the
// terminal, and any other registered beside it), the key reader they all
// feed (key_reader.h: the arrivals, the Esc rule, the terminal's answers,
// the queue of keys), and the top program's wait over them, the signals'
// self-pipe, its deadline and the look at standard error held (wait.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "key_reader.h"
#include "tty/terminal.h"

namespace tonarello {

enum class wait_result { ready, timeout, signal };

// A source of keys: a descriptor, and what reads it once it has input.
class key_source {
 public:
  virtual ~key_source() = default;
  virtual int fd() const = 0;
  // Reads what fd has (the wait saw revents on it) into keys, as arrived at
  // at_ns. False once the source is gone: nothing more can come from it.
  virtual bool read(short revents, key_reader& keys, int64_t at_ns) = 0;
};

class input {
 public:
  // The terminal is the first source.
  explicit input(terminal& term);
  ~input();
  input(const input&) = delete;
  input& operator=(const input&) = delete;

  // A source beside the terminal, read by every wait that reads keys from
  // now on, until it is gone.
  void add_source(key_source& source);

  // Waits until deadline_ns (monotonic; negative: none) or a signal (whose
  // byte in the self-pipe it takes); with reading, reads every source's
  // keys the moment they arrive, and settles a lone Esc at its deadline;
  // with until_key, also returns (ready) once a key waits.
  wait_result wait(int64_t deadline_ns, bool reading, bool until_key);

  bool key_waits() const { return keys_.key_waits(); }
  // The next key not read yet and when it arrived (monotonic).
  bool take(int& code, int64_t& at_ns) { return keys_.take(code, at_ns); }
  // The terminal's input is gone (end of input, a hang-up): nothing can
  // ever be read from it again.
  bool terminal_gone() const { return terminal_gone_; }

  // Before the terminal is given back: answers to the start-up questions
  // that nothing has read yet are read away, so that they never reach the
  // shell (terminal::read_away_answers: keys typed for the shell stay for
  // it). Before a stop the program goes on afterwards, so with keep_keys
  // the keys read with them are kept for it, and the answer is waited for a
  // moment longer.
  void read_away_answers(bool keep_keys);

 private:
  class terminal_keys;
  terminal& term_;
  key_reader keys_;
  std::unique_ptr<terminal_keys> terminal_keys_;
  // The terminal's first.
  std::vector<key_source*> sources_;
  bool terminal_gone_ = false;
};

}  // namespace tonarello

// The tty: its modes and their one restore, reads with a timeout (the one
// wait, wait.h), whole writes and its size.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wait.h"

namespace tonarello {

enum class tty_mode {
  untouched,   // as found
  quiet,       // echo off, typed keys kept for whoever reads next
  unbuffered,  // echo and line editing off, signals from keys kept
  raw,         // no echo, no line editing, no signals from keys, CR as is
};

// How much of what is written to standard error while the terminal is the
// program's is held to be told afterwards: more than the default scrollback
// of the common terminals holds (10,000 lines in VTE's and Alacritty's,
// 2,000 in tmux, 1,024 in xterm: at 80 columns, under 1 MB), so nothing a
// user could scroll back to is lost, while a library that writes without
// end cannot fill the memory; and a terminal shows it in well under a
// second.
constexpr long long held_stderr_cap = 1 << 20;

class terminal {
 public:
  // Takes ownership of the tty's settings when owner is true; a guest (a
  // program started by another that owns the tty) never changes them.
  // program names the program in the line that says what standard error
  // held beyond held_stderr_cap (see set_mode).
  terminal(int in_fd, int out_fd, bool owner, const std::string& program = "");
  ~terminal();
  terminal(const terminal&) = delete;
  terminal& operator=(const terminal&) = delete;

  bool is_tty() const { return in_tty_ && out_tty_; }
  bool output_is_tty() const { return out_tty_; }

  // Switches mode; never discards typed-ahead input. From the first mode
  // on, until restore, the terminal is the program's: what anything (a
  // library, a child) writes to standard error, when that is a terminal,
  // is held instead of written over the screen: its first held_stderr_cap
  // bytes, and how many came after them. What lies beyond is let go at
  // every wait and every write, and while a wait lasts, once a second, or
  // every 50 ms while it grows.
  void set_mode(tty_mode mode);
  tty_mode mode() const { return mode_; }
  // Applies the current mode again (after the process was stopped and
  // continued, the shell may have changed it).
  void reapply_mode();

  // Gives the tty back as found: the keyboard modes set below, colours and
  // cursor visibility, the settings, and standard error (see set_mode),
  // after which what was written to it meanwhile is told, in full, with a
  // line saying how many bytes beyond the cap were left out. The modes are
  // given back first, without waiting: on a terminal that does not read,
  // the reset of colours and cursor is left out. The held text is then
  // written as write_all writes, waiting while the terminal does not read
  // until the program is told to end. Idempotent.
  void restore();
  // The same from a crash handler: async-signal-safe, and never waits, so
  // that of the held text only what the terminal takes at once is told.
  void restore_now();
  // For a terminal that takes no escape sequences: restore writes none.
  void without_escapes() { escapes_ = false; }

  // For the program that reads the keys. Asks whether the terminal speaks
  // the progressive keyboard protocol (ask_protocol), then for the primary
  // device attributes, which every terminal answers after the answers
  // before it. Nothing waits for the answers: the key decoder finds them
  // among the keys (key_reply) and hands them to keyboard_replies. Returns
  // the bytes, for the caller to send ahead of its first frame in the same
  // write. With alt_sends_escape (xterm), take_keyboard has Alt send ESC and
  // the key.
  std::string begin_keyboard(bool alt_sends_escape, bool ask_protocol);
  // The keyboard modes for reading keys, taken while the program waits for
  // them and given back while a child runs, so that keys typed then for
  // whoever reads next (the shell, after the last child) come in the user's
  // own form: Alt as ESC and the key (xterm; the user's setting saved
  // first), and where the protocol is spoken its "disambiguate" mode, in
  // which Esc, Alt and Ctrl keys come as sequences of their own. Returns the
  // bytes to send, if any.
  std::string take_keyboard();
  void give_keyboard_back();
  // Acts on the answers; once the protocol is known to be spoken, it is
  // turned on whenever the keyboard is taken, now included.
  void keyboard_replies(unsigned replies);
  // True while the device attributes have not been answered, and when they
  // were asked for (monotonic ns).
  bool keyboard_answer_due() const { return keyboard_answer_due_; }
  int64_t keyboard_asked_ns() const { return keyboard_asked_ns_; }
  // How long after its question an answer may come; bytes that come later
  // are keys. A slow link (ssh, a multiplexer) may take hundreds of ms.
  static constexpr int64_t keyboard_answer_wait_ns = 1000 * 1000000LL;
  static constexpr int64_t cursor_answer_wait_ns = 2000 * 1000000LL;
  // Until when the device attributes are still awaited (monotonic ns), or
  // -1 once they came.
  int64_t keyboard_answer_until_ns() const {
    return keyboard_answer_due_ ? keyboard_asked_ns_ + keyboard_answer_wait_ns : -1;
  }

  // Reads one byte that arrives by deadline_ns (monotonic); false when none
  // did or the input is gone, and at once, reading nothing, once the
  // deadline has passed. The mode must not buffer lines.
  bool read_byte(unsigned char& byte, int64_t deadline_ns) const;

  // Writes all bytes, retrying short writes. Gives up once a terminating
  // signal is pending, so that a terminal that stopped reading cannot hold
  // the program's end.
  void write_all(const std::string& bytes) const;
  // Why standard output, when it is not a terminal (a file, a pipe), could
  // not be written (an errno); 0 when it could.
  int output_error() const { return output_error_; }

  // The descriptor keys are read from, for a wait that watches it.
  int input_fd() const { return in_fd_; }
  // Reads what is available (after a wait saw input_fd ready); 0 at end of
  // input, -1 when nothing was (none there, or a signal came first).
  long read_some(unsigned char* buffer, size_t capacity) const;
  // While standard error is held (see set_mode): lets go of what it holds
  // beyond the cap, and adds to a wait's sources the next look at it, a
  // second on, or 50 ms on while it grows. Nothing is added while it is not
  // held.
  void look_at_held(std::vector<wait_source>& sources) const;

  // Columns and rows, or 0 when unknown.
  void size(int& cols, int& rows) const;

  // Asks the terminal where its cursor is (1-based), for a program that
  // reads no keys: keys typed before it started belong to the shell, and
  // nothing read can be put back. So the question is asked only when no key
  // is waiting (looked at with line editing off, or a line typed without
  // Enter would not show). False when something waits or there is no answer
  // within timeout_ms; a later answer is read away by read_away_answers.
  // A terminal that answers twice (one behind another that answers too)
  // sends the second answer moments after the first: once the first has
  // come, more are read away as they come for as long again as it took, and
  // at least repeat_wait_ns (read_answers: never a key). Leaves the tty
  // unbuffered.
  bool query_cursor(int& col, int& row, int timeout_ms);
  static constexpr int64_t repeat_wait_ns = 75 * 1000000LL;
  // Before the tty is given back: reads away an answer still due, waiting
  // for it until its bound (cursor_answer_wait_ns, keyboard_answer_wait_ns
  // after its question), so that none is left for the shell; nothing once
  // the bound has passed. Only answers are read (read_answers): keys typed
  // meanwhile stay for the shell.
  void read_away_answers();

 private:
  int in_fd_ = 0;
  int out_fd_ = 1;
  bool in_tty_ = false;
  bool out_tty_ = false;
  bool owner_ = false;
  bool escapes_ = true;
  mutable int output_error_ = 0;
  tty_mode mode_ = tty_mode::untouched;
  // Standard error while the terminal is the program's: held in a file in
  // memory (held_fd_), the terminal's own descriptor kept aside.
  void hold_stderr();
  void give_stderr_back(bool wait);
  void give_back(bool wait);
  // Lets go of what the held standard error holds beyond the cap; true
  // when it has grown since the last look.
  bool keep_held_within_cap() const;
  mutable long long held_size_seen_ = 0;
  std::string program_;
  int held_fd_ = -1;
  int saved_stderr_fd_ = -1;
  volatile sig_atomic_t stderr_held_ = 0;
  bool saved_ok_ = false;
  struct termios saved_ = {};
  // The keyboard modes in effect, for restore (read by signal handlers).
  volatile sig_atomic_t alt_escape_set_ = 0;
  volatile sig_atomic_t protocol_pushed_ = 0;
  bool keyboard_taken_ = false;
  bool alt_escape_wanted_ = false;
  bool protocol_spoken_ = false;
  bool keyboard_answer_due_ = false;
  int64_t keyboard_asked_ns_ = 0;
  bool cursor_answer_due_ = false;
  int64_t cursor_asked_ns_ = 0;
  // Reads away the answers that come whole by deadline_ns, and nothing else:
  // the tty cannot be read without taking what is read, so a byte is read
  // only where an answer is what waits. One comes at once, at least as long
  // as the shortest; keys are typed one at a time. What waits is read byte
  // by byte while it keeps an answer's form, and the reading stops for good
  // at what is too short to be one, at a byte of none (that byte is lost:
  // only a paste of that length at that moment can lose it), at the
  // deadline, and once an answer of a kind in until_kinds has come. The
  // kinds read are returned: key_reply bits, and one for the cursor's place.
  unsigned read_answers(int64_t deadline_ns, unsigned until_kinds);
  // Waits until the tty has input to read, seen before deadline_ns; false
  // once it has passed.
  bool input_before(int64_t deadline_ns) const;
};

// Which keyboard modes to ask a terminal for, by its TERM (null when unset).
struct keyboard_plan {
  bool alt_sends_escape = false;  // xterm: Alt as ESC and the key
  bool ask_protocol = false;      // the progressive keyboard protocol
};
keyboard_plan keyboard_plan_for(const char* term_name);

// Descriptors 0-2 that are closed are opened onto /dev/null, so that no
// file the program opens later takes the number of the terminal's streams.
// First thing at start, before anything is opened.
void fill_standard_descriptors();

}  // namespace tonarello

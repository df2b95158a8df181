// The tty: its modes and their one restore, reads with a timeout, whole
// writes, its size, and the signals that concern it.
//
// Signal handlers only record the signal and wake the loop through a
// self-pipe; the waiting calls below return and the caller acts. Crash
// signals are the exception: their handler restores the tty with
// async-signal-safe calls only and re-raises the signal.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "clock.h"

namespace tonarello {

enum class tty_mode {
  untouched,  // as found
  quiet,      // echo off, typed keys kept for whoever reads next
  raw,        // no echo, no line editing, no signals from keys, CR as is
};

enum class wait_result { ready, timeout, signal, closed };

class terminal {
 public:
  // Takes ownership of the tty's settings when owner is true; a guest (a
  // program started by another that owns the tty) never changes them.
  terminal(int in_fd, int out_fd, bool owner);
  ~terminal();
  terminal(const terminal&) = delete;
  terminal& operator=(const terminal&) = delete;

  bool is_tty() const { return in_tty_ && out_tty_; }
  bool output_is_tty() const { return out_tty_; }
  bool owner() const { return owner_; }
  int in_fd() const { return in_fd_; }
  int out_fd() const { return out_fd_; }

  // Switches mode; never discards typed-ahead input.
  void set_mode(tty_mode mode);
  tty_mode mode() const { return mode_; }
  // Applies the current mode again (after the process was stopped and
  // continued, the shell may have changed it).
  void reapply_mode();

  // Gives the tty back as found, and resets colours and cursor visibility.
  // Idempotent; also called from signal handlers. Never blocks: on a
  // terminal that does not read, the reset of colours and cursor is left
  // out and the modes are still given back.
  void restore();
  // For a terminal that takes no escape sequences: restore writes none.
  void without_escapes() { escapes_ = false; }

  // Writes all bytes, retrying short writes. Gives up once a terminating
  // signal is pending, so that a terminal that stopped reading cannot hold
  // the program's end.
  void write_all(const std::string& bytes) const;

  // Waits up to timeout_ns (negative: for ever) for input or a signal.
  wait_result wait_input(int64_t timeout_ns) const;
  // Reads what is available (after wait_input said ready); 0 at end of input.
  long read_some(unsigned char* buffer, size_t capacity) const;
  // Sleeps until the monotonic deadline or a signal.
  wait_result sleep_until(int64_t deadline_ns) const;

  // Columns and rows, or 0 when unknown.
  void size(int& cols, int& rows) const;

  // Asks the terminal where its cursor is (1-based), only when no key is
  // waiting to be read, so that a reply can never be confused with typed
  // keys. False when there is no answer within timeout_ms.
  bool query_cursor(int& col, int& row, int timeout_ms);

 private:
  int in_fd_ = 0;
  int out_fd_ = 1;
  bool in_tty_ = false;
  bool out_tty_ = false;
  bool owner_ = false;
  bool escapes_ = true;
  tty_mode mode_ = tty_mode::untouched;
  int timer_fd_ = -1;  // the waits' absolute timer
  bool saved_ok_ = false;
  struct termios saved_ = {};
};

// Signals that end the program (SIGTERM, SIGHUP, SIGQUIT, SIGINT) and the
// others the loop must know of.
struct signal_flags {
  int terminate = 0;  // signal number, or 0
  bool resized = false;
  bool stop_requested = false;  // SIGTSTP
  bool continued = false;       // SIGCONT
  bool child = false;           // SIGCHLD: a child ended, stopped or went on
};

// Descriptors 0-2 that are closed are opened onto /dev/null, so that no
// file the program opens later takes the number of the terminal's streams.
// First thing at start, before anything is opened.
void fill_standard_descriptors();

// Installs the handlers; the terminal, if given, is restored by a crash.
// Once a terminating signal has come, a timer interrupts whatever call the
// program is blocked in, every 100 ms, until it ends.
void install_signal_handlers(terminal* term);
// Takes the recorded signals, clearing them.
signal_flags take_signals();
// True while a terminating signal waits to be acted on.
bool terminate_pending();
// The read end of the self-pipe, for the waits.
int signal_fd();
// Waits until something is written into the self-pipe (every recorded
// signal is) or until the monotonic deadline (negative: none); a signal
// that came before the call is seen, since its byte waits in the pipe.
void wait_signal(int64_t deadline_ns);
// Extra work for a crash: a function that silences the speaker with
// async-signal-safe calls only.
void set_crash_silencer(void (*silence)());

}  // namespace tonarello

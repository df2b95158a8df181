// The signals a program on a terminal takes. Their handlers only record the
// signal and wake the loop through a self-pipe; the waiting calls return
// and the caller acts. Crash signals are the exception: their handler runs
// the crash hook (async-signal-safe calls only: the outputs silenced, the
// tty restored) and raises the signal again.
#pragma once

#include <cstdint>

namespace tonarello {

// Signals that end the program (SIGTERM, SIGHUP, SIGQUIT, SIGINT, and every
// other whose default would, crashes aside) and the others the loop must
// know of.
struct signal_flags {
  int terminate = 0;  // signal number, or 0
  bool resized = false;
  bool stop_requested = false;  // SIGTSTP
  bool continued = false;       // SIGCONT
  bool child = false;           // SIGCHLD: a child ended, stopped or went on
};

// A file that reaches the file-size limit (ulimit -f) fails a write with
// EFBIG, as a full disk does, instead of killing the program with SIGXFSZ.
// First thing at start, before anything is written.
void ignore_file_size_limit();

// Installs the handlers; a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGSYS, SIGTRAP) runs the crash hook before the signal is raised again.
// Once a terminating signal has come, a timer interrupts whatever call the
// program is blocked in, every 100 ms, until it ends.
void install_signal_handlers();
// Takes the recorded signals, clearing them.
signal_flags take_signals();
// True while a terminating signal waits to be acted on.
bool terminate_pending();
// Waits until something is written into the self-pipe (every recorded
// signal is) or until the monotonic deadline (negative: none); a signal
// that came before the call is seen, since its byte waits in the pipe.
void wait_signal(int64_t deadline_ns);
// The work for a crash: a function that silences the outputs and restores
// the terminal, with async-signal-safe calls only.
void set_crash_hook(void (*hook)());
// The self-pipe's reading end, which every recorded signal writes a byte
// into, for a wait that also watches other descriptors; -1 before the
// handlers are installed. drain_signal_pipe empties it once it is ready.
int signal_pipe();
void drain_signal_pipe();

}  // namespace tonarello

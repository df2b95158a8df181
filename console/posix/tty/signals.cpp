#include "signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "wait.h"

namespace tonarello {
namespace {

int self_pipe[2] = {-1, -1};
volatile sig_atomic_t pending_terminate = 0;
volatile sig_atomic_t pending_resize = 0;
volatile sig_atomic_t pending_stop = 0;
volatile sig_atomic_t pending_continue = 0;
volatile sig_atomic_t pending_child = 0;
// Interrupts a blocked call once the program has been told to end.
timer_t watchdog;
bool watchdog_made = false;
volatile sig_atomic_t watchdog_armed = 0;
void (*crash_hook)() = nullptr;

void wake_loop() {
  const int saved_errno = errno;
  if (self_pipe[1] >= 0) {
    const char byte = 1;
    ssize_t ignored = write(self_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

void on_signal(int sig) {
  switch (sig) {
    case SIGWINCH:
      pending_resize = 1;
      break;
    case SIGTSTP:
      pending_stop = 1;
      break;
    case SIGCONT:
      pending_continue = 1;
      break;
    case SIGCHLD:
      pending_child = 1;
      break;
    default:
      if (pending_terminate == 0) pending_terminate = sig;
      if (watchdog_made && !watchdog_armed) {
        watchdog_armed = 1;
        struct itimerspec its = {};
        its.it_value.tv_nsec = 100 * 1000000L;
        its.it_interval.tv_nsec = 100 * 1000000L;
        timer_settime(watchdog, 0, &its, nullptr);
      }
      break;
  }
  wake_loop();
}

// The watchdog's timer is only there to interrupt a blocked call (no
// SA_RESTART); the loop looks at pending_terminate after it. SIGALRM from
// anywhere else ends the program as it would by default.
void on_alarm(int sig, siginfo_t* info, void* /*context*/) {
  if (info == nullptr || info->si_code != SI_TIMER) on_signal(sig);
}

void on_crash(int sig) {
  if (crash_hook) crash_hook();
  signal(sig, SIG_DFL);
  raise(sig);
}

void drain_self_pipe() {
  char buf[64];
  while (read(self_pipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

int signal_pipe() { return self_pipe[0]; }

void drain_signal_pipe() { drain_self_pipe(); }

bool terminate_pending() { return pending_terminate != 0; }

namespace {

void catch_unless_ignored(int sig, const struct sigaction& sa) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void ignore_file_size_limit() { signal(SIGXFSZ, SIG_IGN); }

void install_signal_handlers() {
  if (self_pipe[0] < 0 && pipe2(self_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    self_pipe[0] = self_pipe[1] = -1;
  }
  if (!watchdog_made) {
    // Aimed at this thread, the one that writes and waits, whichever thread
    // the terminating signal itself was delivered to.
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    watchdog_made = timer_create(CLOCK_MONOTONIC, &ev, &watchdog) == 0;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocked call must come back to act on the signal.
  sa.sa_handler = on_signal;
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGWINCH, SIGTSTP, SIGCONT})
    sigaction(sig, &sa, nullptr);
  // Every other signal that would end the program ends it the same way,
  // the terminal given back and the speaker silenced first; one it was
  // started with ignored stays ignored.
  for (int sig : {SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR, SIGIO, SIGSTKFLT})
    catch_unless_ignored(sig, sa);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) catch_unless_ignored(sig, sa);
  sa.sa_handler = nullptr;
  sa.sa_sigaction = on_alarm;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGALRM, &sa, nullptr);
  sa.sa_flags = 0;
  sa.sa_sigaction = nullptr;
  // A child's changes come through the self-pipe like every other signal;
  // calls of other threads need not see them.
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &sa, nullptr);
  sa.sa_flags = 0;
  sa.sa_handler = on_crash;
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP})
    sigaction(sig, &sa, nullptr);
  // A closed terminal must not kill the program mid-write before it can
  // restore and end on its own.
  signal(SIGPIPE, SIG_IGN);
  ignore_file_size_limit();
}

signal_flags take_signals() {
  signal_flags f;
  f.terminate = pending_terminate;
  f.resized = pending_resize != 0;
  f.stop_requested = pending_stop != 0;
  f.continued = pending_continue != 0;
  f.child = pending_child != 0;
  pending_resize = 0;
  pending_stop = 0;
  pending_continue = 0;
  pending_child = 0;
  return f;
}

void wait_signal(int64_t deadline_ns) {
  if (self_pipe[0] < 0 && deadline_ns < 0) return;
  bool came = false;
  const std::vector<wait_source> sources = {
      {self_pipe[0], -1,
       [&](short) {
         drain_self_pipe();
         came = true;
       }},
      {-1, deadline_ns, [&](short) { came = true; }},
  };
  while (!came) {
    // Interrupted, the caller looks at the flags.
    if (wait_once(sources) != wait_outcome::handled) return;
  }
}

void set_crash_hook(void (*hook)()) { crash_hook = hook; }

}  // namespace tonarello

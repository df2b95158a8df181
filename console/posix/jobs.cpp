#include "jobs.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include "clock.h"
#include "ending.h"

namespace tonarello {
namespace {

// After a stop: the top program draws the whole screen again; a child
// leaves that to its parent, which owns the terminal and redraws at the same
// moment, and only forgets where the terminal's cursor and pen are.
void after_continue(session& s) {
  s.display->refresh_size();
  if (!s.started_by_parent) {
    s.display->redraw();
    return;
  }
  s.display->forget_cursor_and_pen();
}

// Stops this program as the shell asked, giving the terminal back meanwhile.
void stop_alone(session& s) {
  // Stopped with a tone on, the speaker would go on sounding; stopped in
  // raw mode, the shell would be unusable.
  const unsigned freq_hz = s.seg->speaker.freq_hz;
  if (freq_hz) set_speaker(s, 0);
  flush(s);
  read_away_answers(s, true);
  const tty_mode mode = s.term->mode();
  s.term->restore();
  const int64_t stopped_at = monotonic_ns();
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  install_signal_handlers(s.term.get());
  s.speaker->shift(monotonic_ns() - stopped_at);
  s.term->set_mode(mode);
  take_signals();
  after_continue(s);
  if (freq_hz) set_speaker(s, freq_hz);
}

// While a child runs the segment is the child's: the screen is drawn again
// from what it last published, if that is a screen at all; else from this
// program's own.
void redraw_under_child(session& s) {
  screen_memory memory = s.live->screen;
  row_choice rows = s.live->display.rows;
  if (!screen_memory_valid(memory) || !row_choice_valid(rows)) {
    memory = s.seg->screen;
    rows = s.seg->display.rows;
  }
  s.display->redraw_from(memory, rows);
}

// The whole job stops as one program would: the child first (it silences
// its own tone), then this program gives the terminal back and stops; when
// continued, it takes the terminal again, draws the screen, and lets the
// child go on.
void stop_job(session& s, bool child_stopped) {
  if (!child_stopped) {
    kill(s.child_pid, SIGTSTP);
    if (!wait_child_change(s, monotonic_ns() + 300 * 1000000LL, true)) {
      kill(s.child_pid, SIGSTOP);
      wait_child_change(s, monotonic_ns() + 1000 * 1000000LL, true);
    }
  }
  // Silences the outputs that sound by themselves while the child is held
  // stopped, without a mark in the recording, whose timeline the child owns.
  s.speaker->hush(score_now_ns(s.seg->clock));
  read_away_answers(s, true);
  const tty_mode mode = s.term->mode();
  s.term->restore();
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  install_signal_handlers(s.term.get());
  take_signals();
  s.term->set_mode(mode);
  s.display->refresh_size();
  redraw_under_child(s);
  if (!s.child_ended) kill(s.child_pid, SIGCONT);
}

// Stopped by a signal that cannot be caught and now continued: the shell may
// have changed the tty meanwhile, and the child may still be held.
void continue_job(session& s) {
  s.term->reapply_mode();
  s.display->refresh_size();
  redraw_under_child(s);
  if (!s.child_ended) kill(s.child_pid, SIGCONT);
}

}  // namespace

void handle_signals(session& s) {
  const signal_flags f = take_signals();
  if (f.terminate) end_by_signal(s, f.terminate);
  if (f.stop_requested) {
    stop_alone(s);
    return;
  }
  if (f.continued) {
    s.term->reapply_mode();
    after_continue(s);
    // Held by a stop it could not see, a child's tone may have been
    // silenced by its parent meanwhile.
    if (s.started_by_parent && s.seg->speaker.freq_hz != 0) set_speaker(s, s.seg->speaker.freq_hz);
  } else if (f.resized) {
    s.display->refresh_size();
    s.display->redraw();
  }
}

bool wait_child_change(session& s, int64_t deadline_ns, bool stops_too) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(s.child_pid, &status, WNOHANG | (stops_too ? WUNTRACED : 0));
    if (r == s.child_pid) {
      if (WIFSTOPPED(status)) return true;
      s.child_ended = true;
      s.child_status = status;
      return true;
    }
    if (r < 0 && errno != EINTR) {
      s.child_ended = true;
      s.child_status = -1;
      return true;
    }
    if (monotonic_ns() >= deadline_ns) return false;
    wait_signal(deadline_ns);
  }
}

// Acts on every signal, also one that came before the wait: each writes
// into the self-pipe, which the wait watches.
int wait_child(session& s) {
  for (;;) {
    if (s.child_ended) return s.child_status;
    const signal_flags f = take_signals();
    // A parent told to end takes its child with it.
    if (f.terminate) end_by_signal(s, f.terminate);
    if (f.stop_requested) {
      stop_job(s, false);
      continue;
    }
    if (f.continued) continue_job(s);
    if (f.resized) s.display->refresh_size();
    int status = 0;
    const pid_t r = waitpid(s.child_pid, &status, WNOHANG | WUNTRACED);
    if (r == s.child_pid) {
      if (WIFSTOPPED(status)) {
        stop_job(s, true);
        continue;
      }
      return status;
    }
    if (r < 0 && errno != EINTR) return -1;
    // Keys typed meanwhile may be this program's (see wait_reading).
    if (r == 0) wait_reading(s, -1, false);
  }
}

}  // namespace tonarello

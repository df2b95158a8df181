#include "ending.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "jobs.h"
#include "speaker_sinks.h"

namespace tonarello {
namespace {

// At its end, a player run alone waits this long after asking where the
// terminal's cursor is for an answer that is still due, so that none is
// left for the shell.
constexpr int cursor_answer_wait_ms = 2000;
// At the end, how long after asking the keyboard questions their answers
// are waited for, and how long at least once the end has come.
constexpr int64_t keyboard_answer_wait_ns = 1000 * 1000000LL;
constexpr int64_t keyboard_answer_grace_ns = 50 * 1000000LL;

}  // namespace

void read_away_answers(session& s, bool keep_keys) {
  s.term->read_away_answers(cursor_answer_wait_ms);
  if (!s.term->keyboard_answer_due()) return;
  const int64_t now = monotonic_ns();
  int64_t deadline = s.term->keyboard_asked_ns() + keyboard_answer_wait_ns;
  if (deadline < now + keyboard_answer_grace_ns) deadline = now + keyboard_answer_grace_ns;
  // Kept keys go straight into the one key queue.
  std::vector<int> ignored;
  std::vector<int>& keys = keep_keys ? s.queued_keys : ignored;
  const size_t queued_before = keys.size();
  unsigned char byte = 0;
  while (s.term->keyboard_answer_due() && s.term->read_byte(byte, deadline)) {
    s.keys.feed(&byte, 1, monotonic_ns() / 1000000, keys);
    // Only the end of the answers matters now: nothing is turned on.
    s.term->keyboard_replies(s.keys.take_replies() & key_reply_device_attributes);
  }
  if (keep_keys && keys.size() > queued_before) s.queued_keys_ns = monotonic_ns();
}

namespace {

// Where no sound could be heard, the user is told once the terminal is back.
void tell_if_silent(const session& s) {
  if (s.speaker && s.speaker->lost_device())
    std::fprintf(
        stderr,
        "%s: the audio device stopped playing for a while, so part of this run was silent.\n",
        s.program.c_str());
  if (!s.speaker || !s.speaker->found_no_device()) return;
  std::fprintf(stderr,
               "%s: no audio device could be opened, so this run was silent.\n"
               "To record the sound instead, run it with TONARELLO_AUDIO=wav:FILE; "
               "for the PC speaker, with TONARELLO_AUDIO=pcspkr.\n",
               s.program.c_str());
}

// What went wrong on the way, said once the terminal is back. True when a
// file could not be written.
bool report(const session& s) {
  if (s.placeless)
    std::fprintf(stderr,
                 "%s: cannot tell where this program is installed, so no tune player was run "
                 "and no sound played\n",
                 s.program.c_str());
  const int wav_error = s.seg->recording.wav_error;
  const int trace_error = s.seg->trace.error;
  if (wav_error)
    std::fprintf(stderr, "%s: cannot write the recording %s: %s\n", s.program.c_str(),
                 s.cfg.wav_path.c_str(), std::strerror(wav_error));
  if (trace_error)
    std::fprintf(stderr, "%s: cannot write the trace %s: %s\n", s.program.c_str(),
                 s.cfg.trace_path.c_str(), std::strerror(trace_error));
  const int output_error = s.term->output_error();
  if (output_error)
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", s.program.c_str(),
                 std::strerror(output_error));
  return wav_error != 0 || trace_error != 0 || output_error != 0;
}

}  // namespace

bool end_program(session& s, bool by_signal) {
  if (s.ended) return false;
  s.ended = true;
  // Nothing was set up yet (a start refused early).
  if (!s.seg || !s.term) return false;
  const bool owns_run = !s.started_by_parent;
  if (!owns_run && getppid() != s.parent_pid) {
    // The parent is gone, and the terminal is the shell's again: silent,
    // and nothing more on it.
    speaker_silence_now();
    return false;
  }
  if (s.speaker) {
    if ((owns_run || by_signal) && s.seg->speaker.freq_hz != 0) set_speaker(s, 0);
    flush(s);
  }
  if (!owns_run) return false;
  // The shell's prompt goes below the notice, not onto its end.
  if (s.display->model_on_terminal() && s.display->size_notice_shown()) s.term->write_all("\r\n");
  if (s.speaker) {
    // At a normal end, what is queued is heard first.
    s.speaker->end_run(score_now_ns(s.seg->clock), by_signal);
    publish(s);
  }
  read_away_answers(s, false);
  s.term->restore();
  tell_if_silent(s);
  return report(s);
}

void end_at_exit() {
  session* s = current_session();
  if (s && end_program(*s, false)) {
    // What was recorded or traced is incomplete: the run did not succeed.
    std::fflush(nullptr);
    _exit(2);
  }
}

void end_by_signal(session& s, int sig) {
  if (s.child_pid > 0 && !s.child_ended) {
    // A stopped child acts on the signal once it goes on.
    kill(s.child_pid, sig);
    kill(s.child_pid, SIGCONT);
    if (!wait_child_change(s, monotonic_ns() + 400 * 1000000LL, false)) {
      kill(s.child_pid, SIGKILL);
      wait_child_change(s, monotonic_ns() + 200 * 1000000LL, false);
    }
  }
  end_program(s, true);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void end_of_input(session& s) {
  if (s.seg->speaker.freq_hz != 0) set_speaker(s, 0);
  std::exit(1);
}

void refuse(session& s, const std::string& why, int exit_status) {
  std::fprintf(stderr, "%s: %s\n", s.program.c_str(), why.c_str());
  if (end_program(s, false)) exit_status = 2;
  std::fflush(nullptr);
  std::exit(exit_status);
}

void silence_for_crash() { speaker_silence_now(); }

}  // namespace tonarello

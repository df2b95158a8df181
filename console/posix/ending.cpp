#include "ending.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "audio.h"
#include "audio_module.h"
#include "clock.h"
#include "jobs.h"
#include "launch.h"
#include "notice.h"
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
  // At the end, the answer is waited for only as long as one may take to
  // come: bytes that come later are keys typed for the shell. Before a stop
  // the keys read are kept, so the answer may be waited for a moment longer.
  if (keep_keys && deadline < now + keyboard_answer_grace_ns)
    deadline = now + keyboard_answer_grace_ns;
  // Kept keys go straight into the one key queue.
  std::vector<int> ignored;
  std::vector<int>& keys = keep_keys ? s.queued_keys : ignored;
  unsigned char byte = 0;
  while (s.term->keyboard_answer_due() && s.term->read_byte(byte, deadline)) {
    const int64_t now_ns = monotonic_ns();
    s.keys.feed(&byte, 1, now_ns / 1000000, keys);
    if (keep_keys) s.queued_keys_at_ns.resize(keys.size(), now_ns);
    // Only the end of the answers matters now: nothing is turned on.
    s.term->keyboard_replies(s.keys.take_replies() & key_reply_device_attributes);
  }
}

namespace {

// Once the first notice is out, the ones after it start on lines of their
// own anyway.
bool notice_written = false;

// A notice on the standard error. On a terminal it starts on a line of its
// own below what the program left there (the exit screen's last row is
// coloured) and breaks between words for the terminal's width; the
// terminal's colours and line mode are its own again by then (a notice
// before the screen is taken finds them untouched). Elsewhere it is plain
// lines.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void notice(const session& s, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string out;
  if (!isatty(STDERR_FILENO)) {
    out = text;
  } else {
    winsize size{};
    const int width = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    const bool on_screen = s.term && s.term->output_is_tty();
    if (!notice_written && on_screen && !(s.display && s.display->at_line_start())) out = "\n";
    out += wrap_words(text, width, "\n");
  }
  notice_written = true;
  std::fputs(out.c_str(), stderr);
}

// The players that were not beside this program.
void tell_missing_players(const session& s) {
  const std::vector<std::string>& missing = s.missing_players;
  if (missing.empty()) return;
  std::string names = missing[0];
  for (size_t i = 1; i < missing.size(); ++i)
    names += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
  const bool one = missing.size() == 1;
  notice(s, "%s: %s %s not found in %s, beside this program, so %s not played.\n",
         s.program.c_str(), names.c_str(), one ? "was" : "were", own_directory().c_str(),
         one ? "its tune was" : "their tunes were");
}

// Whether any audio module is where it is looked for.
bool audio_module_there(const std::string& folder) {
  const char* const names[] = {audio_module_pulse, audio_module_sdl};
  return std::any_of(std::begin(names), std::end(names), [&](const char* name) {
    return access((folder + "/" + name).c_str(), F_OK) == 0;
  });
}

// Where no sound could be heard, the user is told once the terminal is back:
// what was missing, the module or the device, and the players. (A player
// that is missing from a run that sounds only means silence.)
void tell_if_silent(const session& s) {
  if (s.speaker && s.speaker->lost_device())
    std::fprintf(
        stderr,
        "%s: the audio device stopped playing for a while, so part of this run was silent.\n",
        s.program.c_str());
  if (!s.speaker || !s.speaker->found_no_device()) return;
  const std::string folder = audio_module_folder();
  if (audio_module_there(folder))
    notice(s, "%s: no audio device could be opened, so this run was silent.\n", s.program.c_str());
  else
    notice(s, "%s: no audio module was found in %s, so this run was silent.\n", s.program.c_str(),
           folder.c_str());
  tell_missing_players(s);
  notice(s,
         "To record the sound instead, run it with TONARELLO_AUDIO=wav:FILE; "
         "for the PC speaker, with TONARELLO_AUDIO=pcspkr.\n");
}

// What went wrong on the way, said once the terminal is back. True when a
// file could not be written.
bool report(const session& s) {
  if (s.placeless)
    notice(s,
           "%s: cannot tell where this program is installed, so no tune player was run "
           "and no sound played\n",
           s.program.c_str());
  const int wav_error = s.seg->recording.wav_error;
  const int trace_error = s.seg->trace.error;
  if (wav_error)
    notice(s, "%s: cannot write the recording %s: %s\n", s.program.c_str(), s.cfg.wav_path.c_str(),
           std::strerror(wav_error));
  if (trace_error)
    notice(s, "%s: cannot write the trace %s: %s\n", s.program.c_str(), s.cfg.trace_path.c_str(),
           std::strerror(trace_error));
  const int output_error = s.term->output_error();
  if (output_error)
    notice(s, "%s: cannot write standard output: %s\n", s.program.c_str(),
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
    // Ended by a signal, the speaker falls silent now, not at the end of the
    // wait the program was in: nothing sounds after the program has gone.
    if (by_signal) s.speaker->break_chain();
    if ((owns_run || by_signal) && s.seg->speaker.freq_hz != 0) set_speaker(s, 0);
    if (!owns_run) flush(s);
  }
  if (!owns_run) return false;
  if (s.speaker) {
    // At a normal end, what is queued is heard first; what was drawn last
    // (a player's credit line) shows as the sound it follows ends, however
    // far behind the device plays, and the program ends right after.
    s.speaker->end_run(score_now_ns(s.seg->clock), by_signal);
    flush(s);
  }
  // The shell's prompt goes below the notice, not onto its end.
  if (s.display->model_on_terminal() && s.display->size_notice_shown()) s.term->write_all("\r\n");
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
  // The end goes on from where the child left the screen and the recording.
  if (s.child_pid > 0) take_back(s);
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
  notice(s, "%s: %s\n", s.program.c_str(), why.c_str());
  if (end_program(s, false)) exit_status = 2;
  std::fflush(nullptr);
  std::exit(exit_status);
}

std::string cannot_place_cursor() {
  const char* name = std::getenv("TERM");
  return std::string("this terminal (TERM=") + (name ? name : "") +
         ") cannot place its cursor; the screens need one that can";
}

void silence_for_crash() { speaker_silence_now(); }

}  // namespace tonarello

// The console calls, wired to the modules behind them: the screen model and
// its encoder, the tty, the key decoder, the clock, the speaker outputs, the
// trace and the launch of child programs. One console_state per process,
// made on the first call; one finish, from every way out.
// The standard headers below declare the C library's toupper.
#define CONSOLE_WITHOUT_TOUPPER
#include "console.h"

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "keys.h"
#include "launch.h"
#include "render.h"
#include "screen.h"
#include "settings.h"
#include "shared.h"
#include "speaker_out.h"
#include "termcaps.h"
#include "terminal.h"
#include "trace.h"
#include "viewport.h"

namespace tonarello {
namespace {

constexpr float speaker_level = 0.25f;  // loud enough, never painful
// A player run alone waits this long for the terminal to say where its
// cursor is (slow links), and at its end this long after asking for an
// answer that is still due, so that none is left for the shell.
constexpr int cursor_query_timeout_ms = 1000;
constexpr int cursor_answer_wait_ms = 2000;
// At the end, how long after asking the keyboard questions their answers
// are waited for, and how long at least once the end has come.
constexpr int64_t keyboard_answer_wait_ns = 1000 * 1000000LL;
constexpr int64_t keyboard_answer_grace_ns = 50 * 1000000LL;

enum class first_call { screen, keyboard, other };

struct console_state {
  settings cfg;
  std::string program;
  // The segment this program works on: the shared mapping for the top
  // program; for a child, its own checked copy, published into the mapping
  // (live) as it goes.
  shared_segment* seg = nullptr;
  shared_segment* live = nullptr;
  int seg_fd = -1;
  bool top = true;
  pid_t parent_pid = 0;  // a child's parent, to tell when it is gone
  std::unique_ptr<terminal> term;
  std::unique_ptr<screen> scr;
  render_options ropts;
  key_decoder keys;
  std::deque<int> queued_keys;
  // When the bytes of the keys queued above arrived.
  int64_t queued_keys_ns = 0;
  std::unique_ptr<speaker_out> speaker;
  tracer trace;
  // Text written while the model is not drawn on the terminal (a player run
  // alone at a prompt) goes straight to the terminal's own cursor.
  std::string stream_out;
  stream_state stream;
  pid_t child = 0;
  // A child that ended while this program was stopping it.
  bool child_ended = false;
  int child_status = 0;
  // Something was left out because this program cannot tell where it lives.
  bool placeless = false;
  bool finished = false;
};

console_state* g = nullptr;

void finish();

// --- time -----------------------------------------------------------------

// Time since the top program began: the virtual clock's, or the real one.
int64_t clock_ns(const console_state& s) {
  if (s.seg->virtual_clock) return s.seg->virtual_ms * 1000000;
  return monotonic_ns() - s.seg->origin_ns;
}

double clock_ms(const console_state& s) { return static_cast<double>(clock_ns(s)) / 1e6; }

void set_speaker(console_state& s, unsigned freq_hz) { s.speaker->set(freq_hz, clock_ns(s)); }

// A child goes on from where the parent stopped, and the parent from where
// the child stopped: a child hands its copy of the segment back as it goes.
void publish(console_state& s) {
  if (s.trace.error() != 0 && s.seg->trace_error == 0) s.seg->trace_error = s.trace.error();
  if (!s.top) publish_segment(*s.live, *s.seg);
}

// Silences the outputs that sound by themselves while a child is held
// stopped, without a mark in the recording, whose timeline the child owns.
void hush(console_state& s) { s.speaker->hush(clock_ns(s)); }

// --- screen output -------------------------------------------------------------

void refresh_size(console_state& s) {
  int cols = 0;
  int rows = 0;
  s.term->size(cols, rows);
  s.ropts.term_cols = cols > 0 ? cols : screen_cols;
  s.ropts.term_rows = rows > 0 ? rows : screen_rows;
}

// One row short still shows everything that carries anything; fewer rows
// or fewer columns cannot show the screen.
bool too_small(const console_state& s) {
  return s.ropts.term_cols < screen_cols || s.ropts.term_rows < least_rows;
}

// Instead of a garbled screen: what size is needed. The program goes on as
// before underneath; the whole screen comes back once the terminal is large
// enough.
std::string size_notice(console_state& s) {
  if (s.seg->size_notice) return "";
  std::string bytes = encode_clear_terminal(s.seg->view);
  char text[256];
  std::snprintf(text, sizeof text,
                "TONARELLO needs a terminal of at least %dx%d (this one is %dx%d).\r\n"
                "It goes on running underneath; enlarge the terminal to see it.",
                screen_cols, least_rows, s.ropts.term_cols, s.ropts.term_rows);
  bytes += text;
  // What the terminal shows is no longer the model.
  s.seg->view.cells_known = 0;
  s.seg->view.cursor_known = 0;
  s.seg->size_notice = 1;
  return bytes;
}

std::string frame(console_state& s, const std::vector<scroll_op>& scrolls) {
  return encode_view(s.seg->cells, s.seg->cursor, scrolls, s.seg->view, s.seg->rows, s.ropts);
}

// Everything since the last flush goes out in one write: text written at the
// terminal's cursor, a pending clear, and the frame that brings the terminal
// to the model.
void flush(console_state& s) {
  const bool drawing = s.seg->full_screen && (s.scr->dirty() || too_small(s));
  if (drawing || !s.stream_out.empty()) {
    // A frame waits for the sound it follows to be heard.
    const int64_t hold_ns = s.speaker->screen_hold_ns();
    if (hold_ns > 0) s.term->sleep_until(monotonic_ns() + hold_ns);
  }
  std::string bytes;
  bytes.swap(s.stream_out);
  if (s.seg->full_screen) {
    const std::vector<scroll_op> scrolls = s.scr->take_scrolls();
    if (too_small(s)) {
      bytes += size_notice(s);
    } else if (s.scr->dirty() || !scrolls.empty()) {
      bytes += frame(s, scrolls);
    }
    s.scr->clear_dirty();
  }
  if (!bytes.empty()) s.term->write_all(bytes);
  publish(s);
}

// Draws the whole model again, as after a resize or a return from a stop.
void redraw(console_state& s) {
  if (!s.seg->full_screen) return;
  s.seg->size_notice = 0;
  std::string bytes;
  bytes.swap(s.stream_out);
  if (too_small(s)) {
    bytes += size_notice(s);
  } else {
    bytes += encode_clear_terminal(s.seg->view);
    bytes += frame(s, {});
  }
  s.scr->take_scrolls();
  s.scr->clear_dirty();
  s.term->write_all(bytes);
}

void stream_write(console_state& s, const char* text, size_t length) {
  const int width = s.ropts.term_cols < screen_cols ? s.ropts.term_cols : screen_cols;
  const bool plain = !s.term->output_is_tty() || !s.ropts.caps.addressable;
  s.stream_out += encode_stream(text, length, s.scr->current_attribute(), s.stream, width,
                                s.ropts.caps, s.ropts.truecolor, plain);
}

// The keyboard modes for reading keys, once the screen is drawn.
void take_keyboard(console_state& s) {
  const std::string bytes = s.term->take_keyboard();
  if (!bytes.empty()) s.term->write_all(bytes);
}

// --- ways out ----------------------------------------------------------------

// Before the terminal is given back: answers to the start-up questions that
// nothing has read yet (a program ended or stopped while a tune played) are
// read away, so that they never reach the shell. Before a stop the program
// goes on afterwards, so keys read with them are kept for it.
void read_away_answers(console_state& s, bool keep_keys = false) {
  s.term->read_away_answers(cursor_answer_wait_ms);
  if (!s.term->keyboard_answer_due()) return;
  const int64_t now = monotonic_ns();
  int64_t deadline = s.term->keyboard_asked_ns() + keyboard_answer_wait_ns;
  if (deadline < now + keyboard_answer_grace_ns) deadline = now + keyboard_answer_grace_ns;
  std::vector<int> keys;
  unsigned char byte = 0;
  while (s.term->keyboard_answer_due() && s.term->read_byte(byte, deadline)) {
    s.keys.feed(&byte, 1, monotonic_ns() / 1000000, keys);
    // Only the end of the answers matters now: nothing is turned on.
    s.term->keyboard_replies(s.keys.take_replies() & key_reply_device_attributes);
  }
  if (keep_keys && !keys.empty()) {
    s.queued_keys.insert(s.queued_keys.end(), keys.begin(), keys.end());
    s.queued_keys_ns = monotonic_ns();
  }
}

// Where no sound could be heard, the user is told once the terminal is back.
void tell_if_silent(const console_state& s) {
  if (!s.speaker || !s.speaker->found_no_device()) return;
  std::fprintf(stderr,
               "%s: no audio device could be opened, so this run was silent.\n"
               "To record the sound instead, run it with TONARELLO_AUDIO=wav:FILE; "
               "for the PC speaker, with TONARELLO_AUDIO=pcspkr.\n",
               s.program.c_str());
}

void silence_for_crash() { speaker_silence_now(); }

// What went wrong on the way, said once the terminal is back. True when a
// file could not be written.
bool report(console_state& s) {
  if (s.placeless)
    std::fprintf(stderr,
                 "%s: cannot tell where this program is installed, so no tune player was run "
                 "and no sound played\n",
                 s.program.c_str());
  if (s.seg->wav_error)
    std::fprintf(stderr, "%s: cannot write the recording %s: %s\n", s.program.c_str(),
                 s.cfg.wav_path.c_str(), std::strerror(s.seg->wav_error));
  if (s.seg->trace_error)
    std::fprintf(stderr, "%s: cannot write the trace %s: %s\n", s.program.c_str(),
                 s.cfg.trace_path.c_str(), std::strerror(s.seg->trace_error));
  if (s.term->output_error())
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", s.program.c_str(),
                 std::strerror(s.term->output_error()));
  return s.seg->wav_error != 0 || s.seg->trace_error != 0 || s.term->output_error() != 0;
}

// The one ending, from every way out, done once. A program ended by a
// signal silences the speaker even as a child; one that ends normally
// leaves a sounding tone to the program that started it, as on a PC.
// True when a file could not be written.
bool close_down(console_state& s, bool by_signal) {
  if (s.finished) return false;
  s.finished = true;
  if (!s.top && getppid() != s.parent_pid) {
    // The parent is gone, and the terminal is the shell's again: silent,
    // and nothing more on it.
    speaker_silence_now();
    return false;
  }
  if ((s.top || by_signal) && s.seg->freq_hz != 0) set_speaker(s, 0);
  flush(s);
  if (!s.top) return false;
  // The shell's prompt goes below the notice, not onto its end.
  if (s.seg->full_screen && s.seg->size_notice) s.term->write_all("\r\n");
  // At a normal end, what is queued is heard first.
  s.speaker->finish(clock_ns(s), by_signal);
  publish(s);
  read_away_answers(s);
  s.term->restore();
  tell_if_silent(s);
  return report(s);
}

// Waits until the child ends, or with stops_too also until it stops, or
// until the monotonic deadline. True when it did; an end is kept for
// wait_child.
bool wait_child_change(console_state& s, int64_t deadline_ns, bool stops_too) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(s.child, &status, WNOHANG | (stops_too ? WUNTRACED : 0));
    if (r == s.child) {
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

[[noreturn]] void die_by(console_state& s, int sig) {
  if (s.child > 0 && !s.child_ended) {
    // A stopped child acts on the signal once it goes on.
    kill(s.child, sig);
    kill(s.child, SIGCONT);
    if (!wait_child_change(s, monotonic_ns() + 400 * 1000000LL, false)) {
      kill(s.child, SIGKILL);
      wait_child_change(s, monotonic_ns() + 200 * 1000000LL, false);
    }
  }
  close_down(s, true);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

[[noreturn]] void end_of_input(console_state& s) {
  // The keyboard is gone (end of input or hang-up): nothing can ever be
  // read again, so the program ends rather than wait for ever.
  if (s.seg->freq_hz != 0) set_speaker(s, 0);
  std::exit(1);
}

// After a stop: the top program draws the whole screen again; a child
// leaves that to its parent, which owns the terminal and redraws at the same
// moment, and only forgets where the terminal's cursor and pen are.
void after_continue(console_state& s) {
  refresh_size(s);
  if (s.top) {
    redraw(s);
    return;
  }
  s.seg->view.cursor_known = 0;
  s.seg->view.pen_known = 0;
}

void handle_signals(console_state& s) {
  const signal_flags f = take_signals();
  if (f.terminate) die_by(s, f.terminate);
  if (f.stop_requested) {
    // Stopped with a tone on, the speaker would go on sounding; stopped in
    // raw mode, the shell would be unusable.
    const unsigned freq_hz = s.seg->freq_hz;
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
    return;
  }
  if (f.continued) {
    s.term->reapply_mode();
    after_continue(s);
    // Held by a stop it could not see, a child's tone may have been
    // silenced by its parent meanwhile.
    if (!s.top && s.seg->freq_hz != 0) set_speaker(s, s.seg->freq_hz);
  } else if (f.resized) {
    refresh_size(s);
    redraw(s);
  }
}

void finish() {
  if (g && close_down(*g, false)) {
    // What was recorded or traced is incomplete: the run did not succeed.
    std::fflush(nullptr);
    _exit(2);
  }
}

// --- the job with a child in it ---------------------------------------------

// Draws the whole screen again while a child runs: from a copy of what it
// last published, leaving the segment to the child, which may be writing
// into it at this very moment. The child's own idea of what the terminal
// shows stays true: the screen it drew.
void redraw_under_child(console_state& s) {
  if (!s.seg->full_screen || too_small(s)) return;
  screen_cells cells = s.seg->cells;
  screen_pos cursor = s.seg->cursor;
  if (cursor.col < 0 || cursor.col >= screen_cols || cursor.row < 0 || cursor.row >= screen_rows)
    cursor = screen_pos{};
  row_choice rows = s.seg->rows;
  terminal_view view;
  std::string bytes = encode_clear_terminal(view);
  bytes += encode_view(cells, cursor, {}, view, rows, s.ropts);
  s.term->write_all(bytes);
}

// The whole job stops as one program would: the child first (it silences
// its own tone), then this program gives the terminal back and stops; when
// continued, it takes the terminal again, draws the screen, and lets the
// child go on.
void stop_job(console_state& s, bool child_stopped) {
  if (!child_stopped) {
    kill(s.child, SIGTSTP);
    if (!wait_child_change(s, monotonic_ns() + 300 * 1000000LL, true)) {
      kill(s.child, SIGSTOP);
      wait_child_change(s, monotonic_ns() + 1000 * 1000000LL, true);
    }
  }
  hush(s);
  read_away_answers(s, true);
  const tty_mode mode = s.term->mode();
  s.term->restore();
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  install_signal_handlers(s.term.get());
  take_signals();
  s.term->set_mode(mode);
  refresh_size(s);
  redraw_under_child(s);
  if (!s.child_ended) kill(s.child, SIGCONT);
}

// Stopped by a signal that cannot be caught and now continued: the shell may
// have changed the tty meanwhile, and the child may still be held.
void continue_job(console_state& s) {
  s.term->reapply_mode();
  refresh_size(s);
  redraw_under_child(s);
  if (!s.child_ended) kill(s.child, SIGCONT);
}

// Waits for the child to end, acting on every signal, also one that came
// before the wait: each writes into the self-pipe, which the wait watches.
int wait_child(console_state& s) {
  for (;;) {
    if (s.child_ended) return s.child_status;
    const signal_flags f = take_signals();
    // A parent told to end takes its child with it.
    if (f.terminate) die_by(s, f.terminate);
    if (f.stop_requested) {
      stop_job(s, false);
      continue;
    }
    if (f.continued) continue_job(s);
    if (f.resized) refresh_size(s);
    int status = 0;
    const pid_t r = waitpid(s.child, &status, WNOHANG | WUNTRACED);
    if (r == s.child) {
      if (WIFSTOPPED(status)) {
        stop_job(s, true);
        continue;
      }
      return status;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (r == 0) wait_signal(-1);
  }
}

// --- start ---------------------------------------------------------------------

void start_full_screen(console_state& s) {
  if (s.seg->full_screen) return;
  if (!s.term->is_tty()) {
    std::fprintf(stderr, "%s: needs a terminal on standard input and output\n", s.program.c_str());
    std::exit(1);
  }
  if (!s.ropts.caps.addressable) {
    const char* name = std::getenv("TERM");
    std::fprintf(
        stderr,
        "%s: this terminal (TERM=%s) cannot place its cursor; the screens need one that can\n",
        s.program.c_str(), name ? name : "");
    std::exit(1);
  }
  s.term->set_mode(tty_mode::raw);
  s.seg->full_screen = 1;
}

console_state& init(first_call kind) {
  // Before anything is opened, so that nothing takes the streams' numbers.
  fill_standard_descriptors();
  auto* s = new console_state();
  // Also works out, once, where this program lives.
  s->program = own_name();
  s->seg = attach_shared_segment(s->seg_fd, s->live);
  s->top = s->seg == nullptr;
  if (!s->top) s->parent_pid = getppid();
  std::string error;
  if (!read_settings(s->cfg, error)) {
    std::fprintf(stderr, "%s: %s\n", s->program.c_str(), error.c_str());
    std::exit(2);
  }
  if (s->top) {
    // Every check that can refuse the run comes before any file is made or
    // emptied. A child takes the files its parent opened.
    if (kind == first_call::screen && !(isatty(0) == 1 && isatty(1) == 1)) {
      std::fprintf(stderr, "%s: needs a terminal on standard input and output\n",
                   s->program.c_str());
      std::exit(1);
    }
    if (!check_files(s->cfg, error)) {
      std::fprintf(stderr, "%s: %s\n", s->program.c_str(), error.c_str());
      std::exit(2);
    }
    s->seg = create_shared_segment(s->seg_fd);
    if (!s->seg) {
      std::fprintf(stderr, "%s: out of memory\n", s->program.c_str());
      std::exit(1);
    }
    if (!create_files(s->cfg, error)) {
      std::fprintf(stderr, "%s: %s\n", s->program.c_str(), error.c_str());
      std::exit(2);
    }
    s->live = s->seg;
    s->seg->virtual_clock = s->cfg.virtual_clock ? 1 : 0;
    s->seg->origin_ns = monotonic_ns();
    // The top program starts the trace afresh; a child appends to it.
    if (s->cfg.trace_fd >= 0) s->trace.adopt(s->cfg.trace_fd, s->program);
  } else if (!s->cfg.trace_path.empty() && !s->trace.open(s->cfg.trace_path.c_str(), s->program) &&
             s->seg->trace_error == 0) {
    s->seg->trace_error = errno;
  }
  s->term = std::make_unique<terminal>(0, 1, s->top);
  s->ropts.caps = choose_caps(describe_terminal(std::getenv("TERM")));
  s->ropts.truecolor = s->cfg.truecolor && s->ropts.caps.colours != colour_support::none;
  // A terminal that takes no escape sequences gets none, not even on the
  // way out.
  if (!s->ropts.caps.addressable) s->term->without_escapes();
  refresh_size(*s);
  s->scr = std::make_unique<screen>(s->seg->cells, s->seg->cursor);
  install_signal_handlers(s->term.get());
  set_crash_silencer(silence_for_crash);
  if (s->top && s->term->is_tty()) {
    if (kind == first_call::other) {
      // A player run alone at a prompt: its text lands at the terminal's
      // cursor, so learn where that is before anything is drawn (a terminal
      // without cursor addressing could not answer). Where keys typed ahead
      // wait for the shell it is not asked, and the credit line relies on
      // the terminal's own wrap.
      int col = 0;
      int row = 0;
      if (s->ropts.caps.addressable && s->term->query_cursor(col, row, cursor_query_timeout_ms))
        s->stream.col = col - 1;
      s->term->set_mode(tty_mode::quiet);
    } else {
      // Raw first: the answers to the questions must not be echoed.
      s->term->set_mode(tty_mode::raw);
      const keyboard_plan plan = keyboard_plan_for(std::getenv("TERM"));
      if (s->ropts.caps.addressable)
        s->stream_out += s->term->begin_keyboard(plan.alt_sends_escape, plan.ask_protocol);
    }
  }
  audio_choice choice = s->top ? s->cfg.audio : audio_choice::none;
  if (choice == audio_choice::automatic && !s->cfg.virtual_clock && own_directory().empty()) {
    // The module is loaded from beside the program, never from wherever
    // the program happens to be started.
    s->placeless = true;
    choice = audio_choice::none;
  }
  s->speaker = start_speaker(*s->seg, *s->live,
                             speaker_setup{s->top, choice, s->cfg.wav_fd, s->cfg.pcspkr_fd,
                                           s->cfg.virtual_clock, speaker_level});
  g = s;
  std::atexit(finish);
  return *s;
}

console_state& state(first_call kind = first_call::other) { return g ? *g : init(kind); }

}  // namespace
}  // namespace tonarello

using namespace tonarello;

void clrscr() {
  console_state& s = state(first_call::screen);
  const bool first = !s.seg->full_screen && s.top;
  start_full_screen(s);
  if (first) {
    // The top program's first clear takes the whole terminal, in its own
    // start-up colours; it goes out with the next frame.
    s.stream_out += encode_clear_terminal(s.seg->view);
  }
  s.scr->clrscr();
}

void window(int left, int top, int right, int bottom) {
  console_state& s = state(first_call::screen);
  start_full_screen(s);
  s.scr->window(left, top, right, bottom);
}

void gotoxy(int column, int row) {
  console_state& s = state(first_call::screen);
  start_full_screen(s);
  s.scr->gotoxy(column, row);
}

void textcolor(int colour) { state().scr->textcolor(colour); }

void textbackground(int colour) { state().scr->textbackground(colour); }

int cprintf(const char* format, ...) {
  console_state& s = state();
  char small[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return 0;
  std::string text;
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<size_t>(n));
  }
  if (s.seg->full_screen)
    s.scr->write(text.data(), text.size());
  else
    stream_write(s, text.data(), text.size());
  return n;
}

// The score time of a key that arrived at monotonic time arrival_ns.
int64_t key_time_ns(const console_state& s, int64_t arrival_ns) {
  return s.seg->virtual_clock ? clock_ns(s) : arrival_ns - s.seg->origin_ns;
}

int getch() {
  console_state& s = state(first_call::keyboard);
  if (!s.queued_keys.empty()) {
    const int code = s.queued_keys.front();
    s.queued_keys.pop_front();
    s.speaker->key_read(key_time_ns(s, s.queued_keys_ns));
    return code;
  }
  if (s.top && s.term->is_tty()) s.term->set_mode(tty_mode::raw);
  flush(s);
  take_keyboard(s);
  std::vector<int> out;
  int64_t arrival_ns = 0;
  int64_t idle_after_ns = s.speaker->idle_after_ns();
  while (out.empty()) {
    const int64_t deadline = s.keys.deadline_ms();
    const int64_t now_ms = monotonic_ns() / 1000000;
    int64_t timeout_ns =
        deadline < 0 ? -1 : (deadline > now_ms ? (deadline - now_ms) * 1000000 : 0);
    const bool idle_check = idle_after_ns >= 0 && timeout_ns < 0;
    if (idle_check) timeout_ns = idle_after_ns;
    const wait_result got = s.term->wait_input(timeout_ns);
    if (idle_check && got == wait_result::timeout) {
      // Nothing sounds and nothing is typed: from now on nothing wakes up.
      s.speaker->idle();
      idle_after_ns = -1;
      continue;
    }
    switch (got) {
      case wait_result::ready: {
        unsigned char buf[256];
        const long n = s.term->read_some(buf, sizeof buf);
        if (n == 0) end_of_input(s);
        arrival_ns = monotonic_ns();
        if (n > 0) {
          s.keys.feed(buf, static_cast<size_t>(n), arrival_ns / 1000000, out);
          s.term->keyboard_replies(s.keys.take_replies());
        }
        break;
      }
      case wait_result::timeout:
        arrival_ns = monotonic_ns();
        s.keys.expire(arrival_ns / 1000000, out);
        break;
      case wait_result::signal:
        handle_signals(s);
        flush(s);
        // After a stop the keyboard was given back with the terminal.
        take_keyboard(s);
        break;
      case wait_result::closed:
        end_of_input(s);
    }
  }
  for (size_t i = 1; i < out.size(); ++i) s.queued_keys.push_back(out[i]);
  s.queued_keys_ns = arrival_ns;
  s.speaker->key_read(key_time_ns(s, arrival_ns));
  return out.front();
}

void sound(unsigned freq_hz) {
  console_state& s = state();
  s.trace.line(clock_ms(s), s.seg->virtual_clock, "sound", static_cast<long>(freq_hz));
  // sound(0) is not nosound(): 0 Hz cannot be set on the timer either.
  if (freq_hz == 0) return;
  set_speaker(s, freq_hz);
}

void nosound() {
  console_state& s = state();
  s.trace.line(clock_ms(s), s.seg->virtual_clock, "nosound");
  set_speaker(s, 0);
}

void delay(unsigned duration_ms) {
  console_state& s = state();
  s.trace.line(clock_ms(s), s.seg->virtual_clock, "delay", static_cast<long>(duration_ms));
  flush(s);
  const int64_t deadline_ns = s.speaker->delay(duration_ms, clock_ns(s));
  if (s.seg->virtual_clock) {
    s.seg->virtual_ms = deadline_ns / 1000000;
    publish(s);
    if (terminate_pending()) handle_signals(s);
    return;
  }
  while (s.term->sleep_until(s.seg->origin_ns + deadline_ns) == wait_result::signal) {
    handle_signals(s);
    flush(s);
  }
  publish(s);
}

int spawnl(int mode, const char* name, ...) {
  console_state& s = state();
  std::vector<std::string> args;
  std::string path;
  if (mode != 0) return -1;
  const std::string dir = own_directory();
  if (dir.empty()) {
    // Only what lies beside this program may run, and where that is cannot
    // be told: nothing runs.
    s.placeless = true;
    return -1;
  }
  if (!resolve_beside(dir, name, path)) return -1;
  args.push_back(path.substr(path.rfind('/') + 1));
  va_list list;
  va_start(list, name);
  while (const char* arg = va_arg(list, const char*)) args.emplace_back(arg);
  va_end(list);
  flush(s);
  // Keys typed while the child runs come in the user's own form, for
  // whoever reads them.
  s.term->give_keyboard_back();
  // The child's tones go to this program's outputs.
  s.speaker->before_child();
  std::vector<int> keep;
  std::string env;
  if (s.seg_fd >= 0) {
    keep.push_back(s.seg_fd);
    env = std::string(shared_env) + "=" + std::to_string(s.seg_fd);
  }
  if (s.seg->wav_fd >= 0) keep.push_back(s.seg->wav_fd);
  if (s.seg->pcspkr_fd >= 0) keep.push_back(s.seg->pcspkr_fd);
  const pid_t pid = start_program(path, args, env, keep);
  if (pid < 0) return -1;
  s.child = pid;
  s.child_ended = false;
  const int status = wait_child(s);
  s.child = 0;
  s.child_ended = false;
  s.speaker->break_chain();
  // The tty as this program set it, whatever the shell or the child did to
  // it meanwhile.
  s.term->reapply_mode();
  refresh_size(s);
  if (status == -1) return -1;
  if (WIFEXITED(status)) {
    // 127 is what the forked side returns when the program would not run.
    return WEXITSTATUS(status);
  }
  // Killed, the child could not silence the tone it was sounding.
  set_speaker(s, 0);
  return 128 + WTERMSIG(status);
}

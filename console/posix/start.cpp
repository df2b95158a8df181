// How a program on a terminal starts: a chain of named steps, each with one
// concern, and one way to fail (ending.h's refuse), which says what failed
// and gives back what the steps before it set up.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>

#include "clock.h"
#include "ending.h"
#include "launch.h"
#include "session.h"
#include "speaker_sinks.h"
#include "start_chain.h"
#include "terminfo.h"

namespace tonarello {
namespace {

constexpr float speaker_level = 0.25f;  // loud enough, never painful
// A player run alone waits this long for the terminal to say where its
// cursor is (slow links).
constexpr int cursor_query_timeout_ms = 1000;

session* the_session = nullptr;
// How the program first used the console, for the steps below.
first_call first = first_call::other;

// Started by no TONARELLO parent: the program that owns the terminal, the
// files and the audio device for the whole run.
bool owns_run(const session& s) { return !s.started_by_parent; }

// What the environment says: the settings, and whether a TONARELLO parent
// handed over its segment.
bool read_environment(session& s, start_failure& failure) {
  bool from_parent = false;
  s.seg = attach_shared_segment(s.seg_fd, s.live, from_parent);
  s.started_by_parent = s.seg != nullptr;
  s.parent_reads_terminal = !s.started_by_parent && from_parent;
  if (s.started_by_parent) s.parent_pid = getppid();
  s.caps = choose_caps(describe_terminal(std::getenv("TERM")));
  failure.exit_status = 2;
  return read_settings(s.cfg, failure.why);
}

// Every check that can refuse the run comes before any file is made or
// emptied. A child takes the files its parent opened.
bool check_run(session& s, start_failure& failure) {
  if (!owns_run(s)) return true;
  if (first == first_call::screen) {
    failure.exit_status = 1;
    if (!(isatty(0) == 1 && isatty(1) == 1)) {
      failure.why = "needs a terminal on standard input and output";
      return false;
    }
    if (!s.caps.addressable) {
      failure.why = cannot_place_cursor();
      return false;
    }
  }
  failure.exit_status = 2;
  return check_files(s.cfg, failure.why);
}

// The top program's segment, with the clock of the run, and its files.
bool make_segment(session& s, start_failure& failure) {
  if (!owns_run(s)) return true;
  // The program works on a copy of its own, which it hands over to each
  // child it starts.
  s.live = create_shared_segment(s.seg_fd);
  if (s.live) s.seg = copy_segment(*s.live);
  if (!s.seg) {
    failure.why = "out of memory";
    failure.exit_status = 1;
    return false;
  }
  if (!create_files(s.cfg, failure.why)) {
    failure.exit_status = 2;
    return false;
  }
  s.seg->clock.virtual_clock = s.cfg.virtual_clock ? 1 : 0;
  s.seg->clock.origin_ns = monotonic_ns();
  return true;
}

// The top program starts the trace afresh; a child appends to it.
bool open_trace(session& s, start_failure& /*failure*/) {
  if (owns_run(s)) {
    if (s.cfg.trace_fd >= 0) {
      s.trace.adopt(s.cfg.trace_fd);
      s.tracing = true;
    }
  } else if (!s.cfg.trace_path.empty()) {
    s.tracing = s.trace.open(s.cfg.trace_path.c_str());
    if (!s.tracing && s.seg->trace.error == 0) s.seg->trace.error = errno;
  }
  return true;
}

// The tty, the screen model on the segment's memory, its display, the
// signals; and the mode the program's first call needs.
bool take_terminal(session& s, start_failure& /*failure*/) {
  s.term = std::make_unique<terminal>(0, 1, owns_run(s));
  render_options options;
  options.caps = s.caps;
  options.truecolor = s.cfg.truecolor && options.caps.colours != colour_support::none;
  // A terminal that takes no escape sequences gets none, not even on the
  // way out.
  if (!options.caps.addressable) s.term->without_escapes();
  s.model = std::make_unique<screen>(s.seg->screen.cells, s.seg->screen.cursor);
  s.display =
      std::make_unique<tty_display>(*s.term, s.seg->display, s.seg->screen, *s.model, options);
  install_signal_handlers(s.term.get());
  set_crash_silencer(silence_for_crash);
  if (!owns_run(s) || !s.term->is_tty()) return true;
  if (first == first_call::other) {
    // A player run alone at a prompt: its text lands at the terminal's
    // cursor, so learn where that is before anything is drawn (a terminal
    // without cursor addressing could not answer). Where keys typed ahead
    // wait for the shell it is not asked, and the credit line relies on the
    // terminal's own wrap. Nor is it asked under a parent that reads the
    // terminal, which would take the answer: the text goes where the
    // parent's screen left the cursor.
    int col = 0;
    int row = 0;
    if (options.caps.addressable && !s.parent_reads_terminal &&
        s.term->query_cursor(col, row, cursor_query_timeout_ms))
      s.display->set_cursor_column(col - 1);
    s.term->set_mode(tty_mode::quiet);
  } else {
    // Raw first: the answers to the questions must not be echoed.
    s.term->set_mode(tty_mode::raw);
    s.reads_keyboard = true;
    const keyboard_plan plan = keyboard_plan_for(std::getenv("TERM"));
    if (options.caps.addressable)
      s.display->queue(s.term->begin_keyboard(plan.alt_sends_escape, plan.ask_protocol));
  }
  return true;
}

void give_terminal_back(session& s) { s.term->restore(); }

// The speaker with the outputs this program has.
bool start_sound(session& s, start_failure& /*failure*/) {
  audio_choice choice = owns_run(s) ? s.cfg.audio : audio_choice::none;
  if (choice == audio_choice::automatic && !s.cfg.virtual_clock && own_directory().empty()) {
    // The module is loaded from beside the program, never from wherever
    // the program happens to be started.
    s.placeless = true;
    choice = audio_choice::none;
  }
  shared_segment& seg = *s.seg;
  const speaker_parts parts{seg.speaker, seg.recording, seg.pcspkr, seg.clock, s.live->device};
  s.speaker =
      start_speaker(parts, speaker_setup{s.started_by_parent, choice, s.cfg.wav_fd, s.cfg.pcspkr_fd,
                                         s.cfg.virtual_clock, speaker_level});
  return true;
}

constexpr start_step<session> steps[] = {
    {"settings", read_environment, nullptr},
    {"checks", check_run, nullptr},
    {"segment", make_segment, nullptr},
    {"trace", open_trace, nullptr},
    {"terminal", take_terminal, give_terminal_back},
    {"speaker", start_sound, nullptr},
};

}  // namespace

session* current_session() { return the_session; }

console_ports& start_console(first_call kind) {
  // Before anything is opened, so that nothing takes the streams' numbers.
  fill_standard_descriptors();
  ignore_file_size_limit();
  first = kind;
  auto* s = new session();
  // Also works out, once, where this program lives.
  s->program = own_name();
  start_failure failure;
  if (!run_start_chain(*s, steps, failure)) refuse(*s, failure.why, failure.exit_status);
  connect_ports(*s);
  the_session = s;
  std::atexit(end_at_exit);
  return s->ports;
}

}  // namespace tonarello

// A terminal program's run (terminal_run.h): its start-up in plain steps,
// the ports over it, its job control and its endings.
#include "terminal_run.h"

#include <errno.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "clock.h"
#include "launch.h"
#include "notice.h"
#include "outputs.h"
#include "program_name.h"
#include "sound/device.h"
#include "sound/modules/audio_module.h"
#include "tty/signals.h"
#include "tty/terminfo.h"

namespace tonarello {
namespace {

constexpr float speaker_level = 0.25f;  // loud enough, never painful
// A player run alone waits this long for the terminal to say where its
// cursor is (slow links).
constexpr int cursor_query_timeout_ms = 1000;

// The one run, once it has started (for the atexit ending).
terminal_run* the_run = nullptr;
// The terminal a crash gives back, from the moment it is taken.
terminal* crash_terminal = nullptr;

// Silences what would sound on after the process and gives the terminal
// back. Async-signal-safe.
void on_crash() {
  silence_outputs_now();
  if (crash_terminal) crash_terminal->restore_now();
}

// Why the screens cannot be drawn on a terminal that cannot place its
// cursor (TERM=dumb), for refuse.
std::string cannot_place_cursor() {
  const char* name = std::getenv("TERM");
  return std::string("this terminal (TERM=") + (name ? name : "") +
         ") cannot place its cursor; the screens need one that can";
}

}  // namespace

console_ports& start_console(first_call kind) { return terminal_run::start(kind); }

console_ports& terminal_run::start(first_call kind) {
  // Before anything is opened, so that nothing takes the streams' numbers.
  fill_standard_descriptors();
  ignore_file_size_limit();
  auto* r = new terminal_run();
  r->first_ = kind;
  // Also works out, once, where this program lives.
  r->program_ = own_name();
  // Each step refuses the run itself when it cannot go on; refuse gives
  // back what the steps before it set up (end_program).
  r->read_environment();
  r->check_run();
  r->make_segment();
  r->open_trace();
  r->take_terminal();
  r->start_sound();
  r->connect_ports();
  the_run = r;
  std::atexit(end_at_exit);
  return r->ports_;
}

// What the environment says: the settings, and whether a TONARELLO parent
// handed over its segment.
void terminal_run::read_environment() {
  bool from_parent = false;
  seg_ = attach_shared_segment(seg_fd_, live_, from_parent);
  started_by_parent_ = seg_ != nullptr;
  parent_reads_terminal_ = !started_by_parent_ && from_parent;
  if (started_by_parent_) parent_pid_ = getppid();
  caps_ = choose_caps(describe_terminal(std::getenv("TERM")));
  std::string why;
  if (!read_settings(cfg_, why, [](const char* name) -> const char* { return std::getenv(name); }))
    refuse(why, 2);
}

// Every check that can refuse the run comes before any file is made or
// emptied. A child takes the files its parent opened.
void terminal_run::check_run() {
  if (!owns_run()) return;
  if (first_ == first_call::screen) {
    if (!(isatty(0) == 1 && isatty(1) == 1))
      refuse("needs a terminal on standard input and output", 1);
    if (!caps_.addressable) refuse(cannot_place_cursor(), 1);
  }
  std::string why;
  if (!check_files(cfg_, why)) refuse(why, 2);
}

// The top program's segment, with the clock of the run, and its files.
void terminal_run::make_segment() {
  if (!owns_run()) return;
  // The program works on a copy of its own, which it hands over to each
  // child it starts.
  live_ = create_shared_segment(seg_fd_);
  if (live_) seg_ = copy_segment(*live_);
  if (!seg_) refuse("out of memory", 1);
  std::string why;
  if (!create_files(cfg_, why)) refuse(why, 2);
  seg_->clock.virtual_clock = cfg_.virtual_clock ? 1 : 0;
  seg_->clock.origin_ns = monotonic_ns();
}

// The top program starts the trace afresh; a child appends to it.
void terminal_run::open_trace() {
  if (owns_run()) {
    if (cfg_.trace_fd >= 0) {
      trace_.adopt(cfg_.trace_fd);
      tracing_ = true;
    }
  } else if (!cfg_.trace_path.empty()) {
    tracing_ = trace_.open(cfg_.trace_path.c_str());
    if (!tracing_ && seg_->trace.error == 0) seg_->trace.error = errno;
  }
}

// The tty, the screen model on the segment's memory, its display, the
// signals; and the mode the program's first call needs. From here on a
// refused run gives the terminal back (end_program).
void terminal_run::take_terminal() {
  term_ = std::make_unique<terminal>(0, 1, owns_run(), program_);
  input_ = std::make_unique<input>(*term_);
  render_options options;
  options.caps = caps_;
  options.truecolor = cfg_.truecolor && options.caps.colours != colour_support::none;
  // A terminal that takes no escape sequences gets none, not even on the
  // way out.
  if (!options.caps.addressable) term_->without_escapes();
  model_ = std::make_unique<screen>(seg_->screen.cells, seg_->screen.cursor);
  display_ = std::make_unique<tty_display>(*term_, seg_->display, seg_->screen, *model_, options);
  crash_terminal = term_.get();
  install_signal_handlers();
  set_crash_hook(on_crash);
  if (!owns_run() || !term_->is_tty()) return;
  if (first_ == first_call::other) {
    // A player run alone at a prompt: its text lands at the terminal's
    // cursor, so learn where that is before anything is drawn (a terminal
    // without cursor addressing could not answer). Where keys typed ahead
    // wait for the shell it is not asked, and the credit line relies on the
    // terminal's own wrap. Nor is it asked under a parent that reads the
    // terminal, which would take the answer: the text goes where the
    // parent's screen left the cursor.
    int col = 0;
    int row = 0;
    if (options.caps.addressable && !parent_reads_terminal_ &&
        term_->query_cursor(col, row, cursor_query_timeout_ms))
      display_->set_cursor_column(col - 1);
    term_->set_mode(tty_mode::quiet);
  } else {
    // Raw first: the answers to the questions must not be echoed.
    term_->set_mode(tty_mode::raw);
    reads_keyboard_ = true;
    const keyboard_plan plan = keyboard_plan_for(std::getenv("TERM"));
    if (options.caps.addressable)
      display_->queue(term_->begin_keyboard(plan.alt_sends_escape, plan.ask_protocol));
  }
}

// The speaker with the outputs this program has.
void terminal_run::start_sound() {
  const output* chosen = owns_run() ? cfg_.audio : nullptr;
  if (chosen && chosen->needs_own_folder && !cfg_.virtual_clock && own_directory().empty()) {
    // The module is loaded from beside the program, never from wherever
    // the program happens to be started.
    placeless_ = true;
    chosen = nullptr;
  }
  speaker_ =
      start_speaker(sound_parts(), chosen, owns_run(),
                    output_setup{cfg_.audio_fd, cfg_.virtual_clock, speaker_level, cfg_.speaker});
}

output_parts terminal_run::sound_parts() {
  shared_segment& seg = *seg_;
  return output_parts{seg.speaker, seg.clock, seg.outputs(), live_->outputs()};
}

// ---- the ports' shared work

void terminal_run::publish() {
  if (trace_.error() != 0 && seg_->trace.error == 0) seg_->trace.error = trace_.error();
  if (started_by_parent_) publish_segment(*live_, *seg_);
}

// Whether a wait reads the keyboard now. While a child runs, only before
// this program has read its first key: keys typed during the tune under its
// welcome are its own next keys, and their answers to the start-up
// questions with them; keys typed during a later tune (the closing one,
// after which the program ends) stay for whoever reads the keyboard next.
bool terminal_run::reading_keys() const {
  if (input_->terminal_gone()) return false;
  return in_key_wait_ || (child_pid_ == 0 ? reads_keyboard_ : reads_keys_under_child());
}

wait_result terminal_run::wait_reading(int64_t deadline_ns, bool until_key) {
  return input_->wait(deadline_ns, reading_keys(), until_key);
}

void terminal_run::flush(int64_t not_after_ns, bool until_key) {
  int64_t hold_ns = display_->hold_ns(*speaker_);
  if (hold_ns > 0) {
    int64_t until = monotonic_ns() + hold_ns;
    if (not_after_ns >= 0 && not_after_ns < until) until = not_after_ns;
    // A signal ends the hold; it is acted on by the wait that follows.
    wait_reading(until, until_key);
  }
  display_->flush();
  // A MIDI keyboard is looked for once the first screen is out: its library
  // is no reason for the first paint to wait.
  if (reads_keyboard_ && !midi_looked_for_) {
    midi_looked_for_ = true;
    if (cfg_.midi) midi_ = midi_keyboard::open(audio_module_folder(), cfg_.midi_name);
    if (midi_) input_->add_source(midi_->source());
  }
  publish();
}

void terminal_run::flush() { flush(-1, false); }

void terminal_run::set_speaker(unsigned freq_hz) {
  speaker_->set(freq_hz, score_now_ns(seg_->clock));
}

void terminal_run::take_back() {
  // Copied once, then checked and used as copied: the mapping may change
  // under this program at any moment.
  const std::unique_ptr<shared_segment> back(copy_segment(*live_));
  const bool sound = back && segment_follows_on(*seg_, *back);
  take_back_segment(*seg_, sound ? back.get() : nullptr);
  if (sound) return;
  // What the child drew and sounded is not known: the screen is this
  // program's as it left it, and the speaker silent.
  display_->redraw();
  speaker_->break_chain();
  set_speaker(0);
}

// ---- the ports

class terminal_run::screen_port : public screen_out {
 public:
  explicit screen_port(terminal_run& r) : run_(r) {}

  void take_display(bool clearing) override {
    if (run_.display_->model_on_terminal()) return;
    if (!run_.term_->is_tty()) run_.refuse("needs a terminal on standard input and output", 1);
    if (!run_.display_->options().caps.addressable) run_.refuse(cannot_place_cursor(), 1);
    run_.term_->set_mode(tty_mode::raw);
    run_.display_->show_model();
    // The top program's first clear takes the whole terminal, in its own
    // start-up colours; it goes out with the next frame.
    if (clearing && !run_.started_by_parent_) run_.display_->queue_clear();
  }
  bool model_shown() const override { return run_.display_->model_on_terminal(); }
  void write_at_cursor(const char* text, size_t length, attribute attr) override {
    run_.display_->write_at_cursor(text, length, attr);
  }
  void flush() override { run_.flush(); }
  void flush_before(int64_t deadline_ns) override {
    run_.flush(monotonic_time_of(run_.seg_->clock, deadline_ns), false);
  }

 private:
  terminal_run& run_;
};

class terminal_run::keys_port : public keys_in {
 public:
  explicit keys_port(terminal_run& r) : run_(r) {}

  bool next_key(key_press& key, int64_t idle_after_ns) override {
    if (take_queued(key)) return true;
    if (!run_.started_by_parent_ && run_.term_->is_tty()) run_.term_->set_mode(tty_mode::raw);
    const key_wait during(run_);
    // A key typed while the frame waits for its sound is read at once.
    run_.flush(-1, true);
    take_keyboard();
    const int64_t idle_at_ns = idle_after_ns >= 0 ? monotonic_ns() + idle_after_ns : -1;
    for (;;) {
      if (take_queued(key)) return true;
      if (run_.input_->terminal_gone()) run_.end_of_input();
      switch (run_.wait_reading(idle_at_ns, true)) {
        case wait_result::timeout:
          // Nothing sounds and nothing was typed: the caller lets the
          // outputs go and waits again (an Esc still to be settled is, then).
          return false;
        case wait_result::signal:
          run_.handle_signals();
          run_.flush();
          // After a stop the keyboard was given back with the terminal.
          take_keyboard();
          break;
        default:
          break;
      }
    }
  }

 private:
  // While the program waits for a key, its waits read the keyboard whatever
  // it is.
  class key_wait {
   public:
    explicit key_wait(terminal_run& r) : run_(r) { run_.in_key_wait_ = true; }
    ~key_wait() { run_.in_key_wait_ = false; }
    key_wait(const key_wait&) = delete;
    key_wait& operator=(const key_wait&) = delete;

   private:
    terminal_run& run_;
  };

  // The next of the keys read and not taken yet, at its arrival in score
  // time.
  bool take_queued(key_press& key) {
    int64_t arrived_ns = 0;
    if (!run_.input_->take(key.code, arrived_ns)) return false;
    key.at_ns = score_time_of(run_.seg_->clock, arrived_ns);
    run_.key_read_ = true;
    return true;
  }

  // The keyboard modes for reading keys, once the screen is drawn.
  void take_keyboard() const {
    const std::string bytes = run_.term_->take_keyboard();
    if (!bytes.empty()) run_.term_->write_all(bytes);
  }

  terminal_run& run_;
};

class terminal_run::clock_port_impl : public clock_port {
 public:
  explicit clock_port_impl(terminal_run& r) : run_(r) {}

  bool is_virtual() const override { return run_.seg_->clock.virtual_clock != 0; }
  int64_t now_ns() const override { return score_now_ns(run_.seg_->clock); }
  void wait_until(int64_t deadline_ns) override {
    clock_state& clock = run_.seg_->clock;
    if (clock.virtual_clock) {
      clock.virtual_ms = deadline_ns / 1000000;
      run_.publish();
      if (terminate_pending()) run_.handle_signals();
      return;
    }
    // What the recording holds up to now is handed back before the wait, so
    // that a child killed meanwhile leaves a state that agrees with the file.
    run_.publish();
    // Keys typed meanwhile are read as they come, so that each is stamped
    // with its arrival (an Esc and the key after it stay two keys).
    while (run_.wait_reading(monotonic_time_of(clock, deadline_ns), false) == wait_result::signal) {
      run_.handle_signals();
      run_.flush();
    }
    run_.publish();
  }

 private:
  terminal_run& run_;
};

class terminal_run::launch_port : public launcher {
 public:
  explicit launch_port(terminal_run& r) : run_(r) {}

  bool find(const char* name, std::string& program) override {
    const std::string dir = own_directory();
    if (dir.empty()) {
      // Only what lies beside this program may run, and where that is cannot
      // be told: nothing runs.
      run_.placeless_ = true;
      return false;
    }
    if (resolve_beside(dir, name, program)) return true;
    std::string base;
    if (program_file_name(name, base)) {
      std::vector<std::string>& missing = run_.missing_players_;
      if (std::find(missing.begin(), missing.end(), base) == missing.end()) missing.push_back(base);
    }
    return false;
  }

  child_end run_child(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {program.substr(program.rfind('/') + 1)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Keys typed while the child runs come in the user's own form, for
    // whoever reads them.
    run_.term_->give_keyboard_back();
    // A child whose keys this program does not read (the closing tune,
    // after which it ends) runs in the user's own modes with echo off, as a
    // player run alone does: Enter typed then ends a line for whoever reads
    // next, and Ctrl-C ends the child and this program as SIGINT does.
    if (!run_.reads_keys_under_child()) run_.term_->set_mode(tty_mode::quiet);
    std::vector<int> keep;
    std::string env;
    hand_over_segment(*run_.live_, *run_.seg_);
    if (run_.seg_fd_ >= 0) {
      keep.push_back(run_.seg_fd_);
      env = std::string(shared_env) + "=" + std::to_string(run_.seg_fd_);
    }
    for (const int fd : output_descriptors(run_.sound_parts())) keep.push_back(fd);
    child_end end;
    const pid_t pid = start_program(program, argv, env, keep);
    if (pid < 0) return end;
    end.started = true;
    run_.child_pid_ = pid;
    run_.child_ended_ = false;
    const int status = run_.wait_child();
    run_.child_pid_ = 0;
    run_.child_ended_ = false;
    run_.take_back();
    // The tty as this program set it, whatever the shell or the child did to
    // it meanwhile.
    run_.term_->reapply_mode();
    run_.display_->refresh_size();
    if (status == -1) return end;
    end.killed = !WIFEXITED(status);
    end.status = end.killed ? WTERMSIG(status) : WEXITSTATUS(status);
    return end;
  }

 private:
  terminal_run& run_;
};

class terminal_run::trace_port : public trace_out {
 public:
  explicit trace_port(trace_file& file) : file_(file) {}
  void write_line(const std::string& text) override { file_.write_line(text); }

 private:
  trace_file& file_;
};

// The ports over the run, which the console calls use.
void terminal_run::connect_ports() {
  screen_port_ = std::make_unique<screen_port>(*this);
  keys_port_ = std::make_unique<keys_port>(*this);
  clock_port_ = std::make_unique<clock_port_impl>(*this);
  launch_port_ = std::make_unique<launch_port>(*this);
  trace_port_ = std::make_unique<trace_port>(trace_);
  ports_.program = program_;
  ports_.model = model_.get();
  ports_.screen_port = screen_port_.get();
  ports_.keys = keys_port_.get();
  ports_.clock = clock_port_.get();
  ports_.speaker = speaker_.get();
  ports_.launch = launch_port_.get();
  ports_.trace = tracing_ ? trace_port_.get() : nullptr;
}

// ---- job control

// After a stop: the top program draws the whole screen again; a child
// leaves that to its parent, which owns the terminal and redraws at the same
// moment, and only forgets where the terminal's cursor and pen are.
void terminal_run::after_continue() {
  display_->refresh_size();
  if (!started_by_parent_) {
    display_->redraw();
    return;
  }
  display_->forget_cursor_and_pen();
}

// Stops this program as the shell asked, giving the terminal back meanwhile.
void terminal_run::stop_alone() {
  // Stopped with a tone on, the speaker would go on sounding; stopped in
  // raw mode, the shell would be unusable.
  const unsigned freq_hz = seg_->speaker.freq_hz;
  if (freq_hz) set_speaker(0);
  flush();
  input_->read_away_answers(true);
  const tty_mode mode = term_->mode();
  term_->restore();
  const int64_t stopped_at = monotonic_ns();
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  install_signal_handlers();
  speaker_->shift(monotonic_ns() - stopped_at);
  term_->set_mode(mode);
  take_signals();
  after_continue();
  if (freq_hz) set_speaker(freq_hz);
}

// While a child runs the segment is the child's: the screen is drawn again
// from what it last published, if that is a screen at all; else from this
// program's own.
void terminal_run::redraw_under_child() {
  screen_memory memory = live_->screen;
  row_choice rows = live_->display.rows;
  if (!screen_memory_valid(memory) || !row_choice_valid(rows)) {
    memory = seg_->screen;
    rows = seg_->display.rows;
  }
  display_->redraw_from(memory, rows);
}

// The whole job stops as one program would: the child first (it silences
// its own tone), then this program gives the terminal back and stops; when
// continued, it takes the terminal again, draws the screen, and lets the
// child go on.
void terminal_run::stop_job(bool child_stopped) {
  if (!child_stopped) {
    kill(child_pid_, SIGTSTP);
    if (!wait_child_change(monotonic_ns() + 300 * 1000000LL, true)) {
      kill(child_pid_, SIGSTOP);
      wait_child_change(monotonic_ns() + 1000 * 1000000LL, true);
    }
  }
  // Silences the outputs that sound by themselves while the child is held
  // stopped, without a mark in the recording, whose timeline the child owns.
  speaker_->hush(score_now_ns(seg_->clock));
  input_->read_away_answers(true);
  const tty_mode mode = term_->mode();
  term_->restore();
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  install_signal_handlers();
  take_signals();
  term_->set_mode(mode);
  display_->refresh_size();
  redraw_under_child();
  if (!child_ended_) kill(child_pid_, SIGCONT);
}

// Stopped by a signal that cannot be caught and now continued: the shell may
// have changed the tty meanwhile, and the child may still be held.
void terminal_run::continue_job() {
  term_->reapply_mode();
  display_->refresh_size();
  redraw_under_child();
  if (!child_ended_) kill(child_pid_, SIGCONT);
}

void terminal_run::handle_signals() {
  const signal_flags f = take_signals();
  if (f.terminate) end_by_signal(f.terminate);
  if (f.stop_requested) {
    stop_alone();
    return;
  }
  if (f.continued) {
    term_->reapply_mode();
    after_continue();
    // Held by a stop it could not see, a child's tone may have been
    // silenced by its parent meanwhile.
    if (started_by_parent_ && seg_->speaker.freq_hz != 0) set_speaker(seg_->speaker.freq_hz);
  } else if (f.resized) {
    display_->refresh_size();
    display_->redraw();
  }
}

bool terminal_run::wait_child_change(int64_t deadline_ns, bool stops_too) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(child_pid_, &status, WNOHANG | (stops_too ? WUNTRACED : 0));
    if (r == child_pid_) {
      if (WIFSTOPPED(status)) return true;
      child_ended_ = true;
      child_status_ = status;
      return true;
    }
    if (r < 0 && errno != EINTR) {
      child_ended_ = true;
      child_status_ = -1;
      return true;
    }
    if (monotonic_ns() >= deadline_ns) return false;
    wait_signal(deadline_ns);
  }
}

// Acts on every signal, also one that came before the wait: each writes
// into the self-pipe, which the wait watches.
int terminal_run::wait_child() {
  for (;;) {
    if (child_ended_) return child_status_;
    const signal_flags f = take_signals();
    // A parent told to end takes its child with it.
    if (f.terminate) end_by_signal(f.terminate);
    if (f.stop_requested) {
      stop_job(false);
      continue;
    }
    if (f.continued) continue_job();
    if (f.resized) display_->refresh_size();
    int status = 0;
    const pid_t r = waitpid(child_pid_, &status, WNOHANG | WUNTRACED);
    if (r == child_pid_) {
      if (WIFSTOPPED(status)) {
        stop_job(true);
        continue;
      }
      return status;
    }
    if (r < 0 && errno != EINTR) return -1;
    // Keys typed meanwhile may be this program's (see wait_reading).
    if (r == 0) wait_reading(-1, false);
  }
}

// ---- the endings

namespace {

// Once the first notice is out, the ones after it start on lines of their
// own anyway.
bool notice_written = false;

// Whether any module the backend tries is where it is looked for.
bool audio_module_there(const std::string& folder) {
  const audio_backend backend = audio_backend_here();
  return std::any_of(
      backend.modules, backend.modules + backend.module_count,
      [&](const char* name) { return access((folder + "/" + name).c_str(), F_OK) == 0; });
}

}  // namespace

// A notice on the standard error. On a terminal it starts on a line of its
// own below what the program left there (the exit screen's last row is
// coloured) and breaks between words for the terminal's width; the
// terminal's colours and line mode are its own again by then (a notice
// before the screen is taken finds them untouched). Elsewhere it is plain
// lines.
void terminal_run::notice(const char* format, ...) const {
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
    const bool on_screen = term_ && term_->output_is_tty();
    if (!notice_written && on_screen && !(display_ && display_->at_line_start())) out = "\n";
    out += wrap_words(text, width, "\n");
  }
  notice_written = true;
  std::fputs(out.c_str(), stderr);
}

// The players that were not beside this program.
void terminal_run::tell_missing_players() const {
  const std::vector<std::string>& missing = missing_players_;
  if (missing.empty()) return;
  std::string names = missing[0];
  for (size_t i = 1; i < missing.size(); ++i)
    names += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
  const bool one = missing.size() == 1;
  notice("%s: %s %s not found in %s, beside this program, so %s not played.\n", program_.c_str(),
         names.c_str(), one ? "was" : "were", own_directory().c_str(),
         one ? "its tune was" : "their tunes were");
}

// Where no sound could be heard, the user is told once the terminal is back:
// what was missing, the module or the device, and the players. (A player
// that is missing from a run that sounds only means silence.)
void terminal_run::tell_if_silent() const {
  if (speaker_ && speaker_->lost_device())
    notice("%s: the audio device stopped playing for a while, so part of this run was silent.\n",
           program_.c_str());
  if (!speaker_ || !speaker_->found_no_device()) return;
  const std::string folder = audio_module_folder();
  if (audio_never_played())
    notice("%s: the audio device never played, so this run was silent.\n", program_.c_str());
  else if (audio_module_there(folder))
    notice("%s: no audio device could be opened, so this run was silent.\n", program_.c_str());
  else
    notice("%s: no audio module was found in %s, so this run was silent.\n", program_.c_str(),
           folder.c_str());
  tell_missing_players();
  notice(
      "To record the sound instead, run it with TONARELLO_AUDIO=wav:FILE; "
      "for the PC speaker, with TONARELLO_AUDIO=pcspkr.\n");
}

// What went wrong on the way, said once the terminal is back. True when a
// file could not be written.
bool terminal_run::report() const {
  if (placeless_)
    notice(
        "%s: cannot tell where this program is installed, so no tune player was run "
        "and no sound played\n",
        program_.c_str());
  // Only the output the top program chose writes a file, the one its
  // setting names.
  int sound_error = 0;
  const output* failed = output_in_error(seg_->outputs(), sound_error);
  const int trace_error = seg_->trace.error;
  if (failed)
    notice("%s: cannot write the %s %s: %s\n", program_.c_str(), failed->file_what,
           cfg_.audio_path.c_str(), std::strerror(sound_error));
  if (trace_error)
    notice("%s: cannot write the trace %s: %s\n", program_.c_str(), cfg_.trace_path.c_str(),
           std::strerror(trace_error));
  const int output_error = term_->output_error();
  if (output_error)
    notice("%s: cannot write standard output: %s\n", program_.c_str(), std::strerror(output_error));
  return sound_error != 0 || trace_error != 0 || output_error != 0;
}

bool terminal_run::end_program(bool by_signal) {
  if (ended_) return false;
  ended_ = true;
  // Nothing was set up yet (a start refused early).
  if (!seg_ || !term_) return false;
  const bool owns_run = !started_by_parent_;
  if (!owns_run && getppid() != parent_pid_) {
    // The parent is gone, and the terminal is the shell's again: silent,
    // and nothing more on it.
    silence_outputs_now();
    return false;
  }
  if (speaker_) {
    // Ended by a signal, the speaker falls silent now, not at the end of the
    // wait the program was in: nothing sounds after the program has gone.
    if (by_signal) speaker_->break_chain();
    if ((owns_run || by_signal) && seg_->speaker.freq_hz != 0) set_speaker(0);
    if (!owns_run) flush();
  }
  if (!owns_run) return false;
  // No more keys come.
  if (midi_) midi_->stop();
  if (speaker_) {
    // At a normal end, what is queued is heard first; what was drawn last
    // (a player's credit line) shows as the sound it follows ends, however
    // far behind the device plays, and the program ends right after.
    speaker_->end_run(score_now_ns(seg_->clock), by_signal);
    flush();
  }
  // The shell's prompt goes below the notice, not onto its end.
  if (display_->model_on_terminal() && display_->size_notice_shown()) term_->write_all("\r\n");
  input_->read_away_answers(false);
  term_->restore();
  tell_if_silent();
  // Where no PipeWire server ran, the source asked for never came either.
  if (reads_keyboard_ && !cfg_.midi_name.empty() && (!midi_ || midi_->named_source_missing()))
    notice("%s: no MIDI source whose name holds \"%s\" came, so none was read.\n", program_.c_str(),
           cfg_.midi_name.c_str());
  return report();
}

void terminal_run::end_at_exit() {
  if (the_run && the_run->end_program(false)) {
    // What was recorded or traced is incomplete: the run did not succeed.
    std::fflush(nullptr);
    _exit(2);
  }
}

void terminal_run::end_by_signal(int sig) {
  if (child_pid_ > 0 && !child_ended_) {
    // A stopped child acts on the signal once it goes on.
    kill(child_pid_, sig);
    kill(child_pid_, SIGCONT);
    if (!wait_child_change(monotonic_ns() + 400 * 1000000LL, false)) {
      kill(child_pid_, SIGKILL);
      wait_child_change(monotonic_ns() + 200 * 1000000LL, false);
    }
  }
  // The end goes on from where the child left the screen and the recording.
  if (child_pid_ > 0) take_back();
  end_program(true);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void terminal_run::end_of_input() {
  if (seg_->speaker.freq_hz != 0) set_speaker(0);
  std::exit(1);
}

void terminal_run::refuse(const std::string& why, int exit_status) {
  notice("%s: %s\n", program_.c_str(), why.c_str());
  if (end_program(false)) exit_status = 2;
  std::fflush(nullptr);
  std::exit(exit_status);
}

}  // namespace tonarello

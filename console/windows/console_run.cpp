// The run (console_run.h): its start-up in plain steps, the ports over it
// and its endings.
#include "console_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launch.h"
#include "posix/clock.h"
#include "program_name.h"
#include "recording_sink.h"
#include "trace_line.h"
#include "viewport.h"
#include "wait.h"

namespace tonarello {
namespace {

constexpr float speaker_level = 0.25f;  // loud enough, never painful

// The one run, once it has started (for the atexit ending).
console_run* the_run = nullptr;

// Ctrl-Break, the window closed, the user logging off: the console's input
// mode goes back before the system ends the process. Ctrl-C too, but while
// the menu program reads the keys, for which it is a key like any other.
BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT && win_console::take_ctrl_c()) return TRUE;
  win_console::give_back();
  return FALSE;
}

LONG WINAPI on_crash(EXCEPTION_POINTERS* /*info*/) {
  win_console::give_back();
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

console_ports& start_console(first_call kind) { return console_run::start(kind); }

// ---- the null output: nothing sounds; the top program counts the
// speaker's changes and says how many as it ends, on the standard error.

namespace {

class null_sink : public speaker_sink {
 public:
  void change(int64_t /*at_ns*/, uint32_t /*divisor*/, bool /*keyed*/) override { ++changes_; }
  void end_run(int64_t /*end_ns*/, bool /*at_once*/) override {
    std::fprintf(stderr, "null output: %ld speaker changes\n", changes_);
  }

 private:
  long changes_ = 0;
};

}  // namespace

// ---- the ports

class console_run::screen_port : public screen_out {
 public:
  explicit screen_port(console_run& r) : run_(r) {}

  void take_display(bool clearing) override {
    if (run_.seg_.model_shown) return;
    if (!run_.display_) run_.refuse("needs a console on standard input and output", 1);
    run_.seg_.model_shown = 1;
    // The top program's first clear takes the whole console, in its own
    // start-up colours.
    if (clearing && run_.owns_run()) run_.display_->clear();
  }
  bool model_shown() const override { return run_.seg_.model_shown != 0; }
  void write_at_cursor(const char* text, size_t length, attribute attr) override {
    if (run_.display_) {
      run_.display_->write_text(text, length, attr);
      return;
    }
    // Without a console, the bare text.
    run_.pending_ +=
        encode_stream(text, length, attr, run_.stream_, screen_cols, terminal_caps{}, false, true);
  }
  void flush() override { run_.flush(); }

 private:
  console_run& run_;
};

class console_run::keys_port : public keys_in {
 public:
  explicit keys_port(console_run& r) : run_(r) {}

  bool next_key(key_press& key, int64_t idle_after_ns) override {
    run_.flush();
    if (!run_.reads_keyboard_) run_.refuse("needs a console on standard input", 1);
    run_.key_read_ = true;
    const int64_t idle_at_ns = idle_after_ns >= 0 ? monotonic_ns() + idle_after_ns : -1;
    for (;;) {
      int code = 0;
      int64_t at_ns = 0;
      if (run_.keys_.take(code, at_ns)) {
        key.code = code;
        key.at_ns = score_time_of(run_.seg_.clock, at_ns);
        return true;
      }
      if (!run_.wait_reading(idle_at_ns, true)) return false;
    }
  }

 private:
  console_run& run_;
};

class console_run::clock_port_impl : public clock_port {
 public:
  explicit clock_port_impl(console_run& r) : run_(r) {}

  bool is_virtual() const override { return run_.seg_.clock.virtual_clock != 0; }
  int64_t now_ns() const override { return score_now_ns(run_.seg_.clock); }
  void wait_until(int64_t deadline_ns) override {
    clock_state& clock = run_.seg_.clock;
    if (clock.virtual_clock) {
      clock.virtual_ms = deadline_ns / 1000000;
    } else {
      run_.wait_reading(monotonic_time_of(clock, deadline_ns), false);
    }
    if (run_.started_by_parent_) publish_segment(*run_.mapping_.live, run_.seg_);
  }

 private:
  console_run& run_;
};

class console_run::launch_port : public launcher {
 public:
  explicit launch_port(console_run& r) : run_(r) {}

  bool find(const char* name, std::string& program) override {
    const std::string folder = own_folder();
    if (find_beside(folder, name, program)) return true;
    std::string base;
    if (!folder.empty() && program_file_name(name, base)) {
      std::vector<std::string>& missing = run_.missing_players_;
      if (std::find(missing.begin(), missing.end(), base) == missing.end()) missing.push_back(base);
    }
    return false;
  }

  child_end run_child(const std::string& program, const std::vector<std::string>& args) override {
    child_end end;
    // Before the first key is read, keys typed while the child runs (the
    // tune under the welcome panel) stay key records, Ctrl-C among them, in
    // the console's buffer for this program. After it (the closing tune,
    // after which this program ends) they are typed in the user's own
    // modes, for whoever reads next, and Ctrl-C ends the child and this
    // program.
    if (run_.key_read_) win_console::give_back();
    const bool shares = run_.mapping_.live != nullptr;
    if (shares) {
      hand_over_segment(*run_.mapping_.live, run_.seg_);
      const std::string assignment = segment_assignment(run_.mapping_);
      const size_t equals = assignment.find('=');
      SetEnvironmentVariableA(assignment.substr(0, equals).c_str(),
                              assignment.substr(equals + 1).c_str());
    }
    unsigned long code = 0;
    end.started = run_beside(program, args, code);
    SetEnvironmentVariableA(win_segment_env, nullptr);
    if (run_.reads_keyboard_) run_.console_->take_input();
    if (!end.started) return end;
    run_.take_back();
    // The exit code as a PC program's is read: its low byte. (The menu
    // program ignores what its players return.)
    end.status = static_cast<int>(code & 0xFF);
    return end;
  }

 private:
  console_run& run_;
};

class console_run::trace_port : public trace_out {
 public:
  explicit trace_port(console_run& r) : run_(r) {}
  void write_line(const std::string& text) override { run_.trace_.write_line(text); }

 private:
  console_run& run_;
};

// ---- start-up

console_ports& console_run::start(first_call kind) {
  auto* r = new console_run();
  r->first_ = kind;
  r->program_ = own_program_name();
  r->read_environment();
  r->make_segment();
  r->open_files();
  r->take_console();
  r->start_sound();
  r->connect_ports();
  the_run = r;
  std::atexit(end_at_exit);
  return r->ports_;
}

void console_run::read_environment() {
  std::string error;
  if (!read_win_settings(cfg_, error)) refuse(error, 2);
}

void console_run::make_segment() {
  if (adopt_segment(mapping_, seg_)) {
    started_by_parent_ = true;
    return;
  }
  // A top program: a fresh segment, in a mapping a child inherits (without
  // one, no child shares this program's screen and clock, and each runs as
  // if alone).
  create_segment(mapping_);
  seg_ = win_segment{};
  seg_.magic = win_segment_magic;
  seg_.version = win_segment_version;
  seg_.size_bytes = sizeof(win_segment);
  seg_.creator_pid = GetCurrentProcessId();
  seg_.clock.virtual_clock = cfg_.virtual_clock ? 1 : 0;
  seg_.clock.origin_ns = monotonic_ns();
}

void console_run::open_files() {
  const bool records = owns_run() && cfg_.audio == win_audio::wav;
  if (cfg_.trace_path.empty() && !records) return;
  // A child whose parent traces goes on without the trace where it cannot
  // open it; it appends to the one its parent started.
  if (!owns_run()) {
    bool made = false;
    tracing_ = trace_.open(cfg_.trace_path, made) == 0;
    return;
  }
  HANDLE wav = INVALID_HANDLE_VALUE;
  bool trace_made = false;
  bool wav_made = false;
  auto give_back = [&](const std::string& why) {
    if (wav != INVALID_HANDLE_VALUE) CloseHandle(wav);
    if (wav_made) DeleteFileA(cfg_.audio_path.c_str());
    trace_.close();
    if (trace_made) DeleteFileA(cfg_.trace_path.c_str());
    refuse(why, 2);
  };
  auto windows_error = [](unsigned long code) { return "Windows error " + std::to_string(code); };
  const std::string recording_is = "cannot write the recording " + cfg_.audio_path + ": ";
  if (!cfg_.trace_path.empty())
    if (const unsigned long error = trace_.open(cfg_.trace_path, trace_made))
      give_back("cannot write the trace " + cfg_.trace_path + ": " + windows_error(error));
  if (records) {
    unsigned long error = 0;
    wav = open_recording_file(cfg_.audio_path, wav_made, error);
    if (wav == INVALID_HANDLE_VALUE) give_back(recording_is + windows_error(error));
    // Each would spoil the other: the trace's lines among the samples, the
    // recording's header over the first lines.
    if (!cfg_.trace_path.empty() && same_file(wav, trace_.handle()))
      give_back("cannot write the trace " + cfg_.trace_path +
                ": it is the same file as the recording " + cfg_.audio_path);
    // Another run that records into the same file holds it for as long
    // as it does.
    if (!lock_recording_file(wav)) give_back(recording_is + "another run is recording into it");
  }
  // Both start afresh, as after a shell's >.
  if (!cfg_.trace_path.empty())
    if (const unsigned long error = trace_.empty(cfg_.trace_path))
      give_back("cannot empty " + cfg_.trace_path + ": " + windows_error(error));
  if (records && !empty_recording_file(wav))
    give_back("cannot empty " + cfg_.audio_path + ": " + windows_error(GetLastError()));
  tracing_ = !cfg_.trace_path.empty();
  if (records) record_begin(seg_.recording, wav, speaker_level, cfg_.speaker);
}

void console_run::take_console() {
  console_ = std::make_unique<win_console>();
  model_ = std::make_unique<screen>(seg_.screen.cells, seg_.screen.cursor);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  SetUnhandledExceptionFilter(on_crash);
  const bool draws = first_ != first_call::other || seg_.model_shown;
  if (!console_->output_is_console()) {
    if (draws) refuse("needs a console on standard input and output", 1);
    return;
  }
  display_ = std::make_unique<console_display>(*console_, seg_.view, seg_.rows);
  // A program with a screen reads the keyboard from the start, so that
  // keys typed under a child's tune are key records (Ctrl-C a key).
  if (owns_run() && first_ != first_call::other && console_->input_is_console()) {
    console_->take_input();
    reads_keyboard_ = true;
  }
}

void console_run::start_sound() {
  speaker_ = std::make_unique<speaker_out>(seg_.speaker);
  if (owns_run() && cfg_.audio == win_audio::null) speaker_->add(std::make_unique<null_sink>());
  // The top program opens the device (never under the virtual clock, whose
  // waits take no time); a player feeds the one its parent opened.
  if (owns_run() && cfg_.audio == win_audio::device && !cfg_.virtual_clock && mapping_.area) {
    device_ = std::make_unique<wasapi_device>();
    device_->start(*mapping_.area, speaker_level, cfg_.speaker);
  }
  if (mapping_.area && (device_ || !owns_run()))
    speaker_->add(std::make_unique<device_sink>(*mapping_.area, seg_.clock, device_.get()));
  if (seg_.recording.wav_handle != 0)
    speaker_->add(
        std::make_unique<recording_sink<win_recording_state>>(seg_.recording, owns_run()));
}

void console_run::connect_ports() {
  screen_port_ = std::make_unique<screen_port>(*this);
  keys_port_ = std::make_unique<keys_port>(*this);
  clock_port_ = std::make_unique<clock_port_impl>(*this);
  launch_port_ = std::make_unique<launch_port>(*this);
  if (tracing_) trace_port_ = std::make_unique<trace_port>(*this);
  ports_.program = program_;
  ports_.model = model_.get();
  ports_.screen_port = screen_port_.get();
  ports_.keys = keys_port_.get();
  ports_.clock = clock_port_.get();
  ports_.speaker = speaker_.get();
  ports_.launch = launch_port_.get();
  ports_.trace = trace_port_.get();
}

// ---- the ports' shared work

void console_run::flush() {
  if (!pending_.empty()) {
    console_->write_all(pending_);
    pending_.clear();
  }
  if (seg_.model_shown && display_) {
    const std::vector<scroll_op> scrolls = model_->take_scrolls();
    if (model_->dirty() || !scrolls.empty()) display_->draw(seg_.screen);
    model_->clear_dirty();
  }
  if (started_by_parent_) {
    seg_.trace_error = static_cast<int32_t>(trace_.error() & 0x7FFFFFFF);
    publish_segment(*mapping_.live, seg_);
  }
}

void console_run::read_keys() {
  std::vector<int> codes;
  bool resized = false;
  if (!console_->read_keys(codes, resized)) {
    // The keyboard is gone: nothing can ever be read again.
    refuse("the console's input has gone", 1);
  }
  const int64_t now = monotonic_ns();
  for (const int code : codes) keys_.push(code, now);
  // A console of another size may show its cells elsewhere, or fewer of
  // them: the whole screen is drawn again.
  if (resized && display_ && seg_.model_shown) {
    display_->forget();
    display_->draw(seg_.screen);
  }
}

bool console_run::wait_reading(int64_t deadline_ns, bool until_key) {
  std::vector<HANDLE> inputs;
  if (reads_keyboard_) inputs = {console_->input(), console_->ctrl_c_ready()};
  for (;;) {
    if (until_key && keys_.key_waits()) return true;
    if (deadline_ns < 0 && inputs.empty()) return false;
    if (wait_once(inputs, deadline_ns) == wait_result::deadline) return false;
    read_keys();
  }
}

void console_run::take_back() {
  if (!mapping_.live) return;
  win_segment back;
  std::memcpy(static_cast<void*>(&back), mapping_.live, sizeof back);
  const double ended_pos = recording_pos(score_now_ns(seg_.clock));
  if (segment_follows_on(seg_, back)) {
    const win_recording_state own_recording = seg_.recording;
    seg_ = back;
    seg_.recording = own_recording;
    record_take_back(seg_.recording, &back.recording, recording_pos(score_now_ns(seg_.clock)));
    return;
  }
  record_take_back(seg_.recording, nullptr, ended_pos);
  // What the child left cannot be gone on from: this program's own screen,
  // drawn afresh, and silence.
  if (display_) {
    display_->forget();
    if (seg_.model_shown) display_->draw(seg_.screen);
  }
  speaker_->break_chain();
  speaker_->set(0, score_now_ns(seg_.clock));
}

// ---- the endings

bool console_run::end_program() {
  if (ended_) return false;
  ended_ = true;
  if (!speaker_) return false;
  if (!owns_run()) {
    flush();
    return false;
  }
  if (seg_.speaker.freq_hz != 0) speaker_->set(0, score_now_ns(seg_.clock));
  speaker_->end_run(score_now_ns(seg_.clock), false);
  flush();
  win_console::give_back();
  if (speaker_->found_no_device())
    notice(program_ + ": no audio device could be opened, so this run was silent.\n");
  if (!missing_players_.empty()) {
    std::string names = missing_players_[0];
    for (size_t i = 1; i < missing_players_.size(); ++i)
      names += (i + 1 == missing_players_.size() ? " and " : ", ") + missing_players_[i];
    const bool one = missing_players_.size() == 1;
    notice(program_ + ": " + names + (one ? " was" : " were") + " not found in " + own_folder() +
           ", beside this program, so " + (one ? "its tune was" : "their tunes were") +
           " not played.\n");
  }
  const bool recording_failed = seg_.recording.wav_error != 0;
  if (recording_failed)
    notice(program_ + ": the recording " + cfg_.audio_path +
           " could not be written whole: Windows error " +
           std::to_string(seg_.recording.wav_error) + "\n");
  const unsigned long trace_error = trace_.error() ? trace_.error() : seg_.trace_error;
  if (trace_error)
    notice(program_ + ": the trace " + cfg_.trace_path +
           " could not be written whole: Windows error " + std::to_string(trace_error) + "\n");
  return recording_failed || trace_error != 0;
}

void console_run::end_at_exit() {
  if (the_run && the_run->end_program()) {
    std::fflush(nullptr);
    _exit(2);
  }
}

void console_run::notice(const std::string& text) const {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void console_run::refuse(const std::string& why, int exit_status) {
  win_console::give_back();
  notice(program_ + ": " + why + "\n");
  ended_ = true;
  std::fflush(nullptr);
  std::exit(exit_status);
}

}  // namespace tonarello

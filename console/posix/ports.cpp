// The terminal edition's ports (ports.h), over the session: the screen on
// the tty, keys decoded from its bytes, the clock and its waits, child
// programs beside this one, the trace file. Every wait here also acts on
// the signals that come meanwhile (jobs.h).
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "clock.h"
#include "ending.h"
#include "jobs.h"
#include "launch.h"
#include "program_name.h"
#include "session.h"

namespace tonarello {

void publish(session& s) {
  if (s.trace.error() != 0 && s.seg->trace.error == 0) s.seg->trace.error = s.trace.error();
  if (s.started_by_parent) publish_segment(*s.live, *s.seg);
}

void flush(session& s) {
  s.display->flush(*s.speaker);
  publish(s);
}

void set_speaker(session& s, unsigned freq_hz) {
  s.speaker->set(freq_hz, score_now_ns(s.seg->clock));
}

void take_back(session& s) {
  // Copied once, then checked and used as copied: the mapping may change
  // under this program at any moment.
  const std::unique_ptr<shared_segment> back(copy_segment(*s.live));
  const bool sound = back && segment_follows_on(*s.seg, *back);
  const clock_state& clock = sound ? back->clock : s.seg->clock;
  record_take_back(s.seg->recording, sound ? &back->recording : nullptr,
                   recording_pos(score_now_ns(clock)));
  if (sound) {
    take_back_segment(*s.seg, *back);
    return;
  }
  // What the child drew and sounded is not known: the screen is this
  // program's as it left it, and the speaker silent.
  s.display->redraw();
  s.speaker->break_chain();
  set_speaker(s, 0);
}

namespace {

class tty_screen_out : public screen_out {
 public:
  explicit tty_screen_out(session& s) : s_(s) {}

  void take_display(bool clearing) override {
    if (s_.display->model_on_terminal()) return;
    if (!s_.term->is_tty()) refuse(s_, "needs a terminal on standard input and output", 1);
    if (!s_.display->options().caps.addressable) refuse(s_, cannot_place_cursor(), 1);
    s_.term->set_mode(tty_mode::raw);
    s_.display->show_model();
    // The top program's first clear takes the whole terminal, in its own
    // start-up colours; it goes out with the next frame.
    if (clearing && !s_.started_by_parent) s_.display->queue_clear();
  }
  bool model_shown() const override { return s_.display->model_on_terminal(); }
  void write_at_cursor(const char* text, size_t length, attribute attr) override {
    s_.display->write_at_cursor(text, length, attr);
  }
  void flush() override { tonarello::flush(s_); }

 private:
  session& s_;
};

class tty_keys_in : public keys_in {
 public:
  explicit tty_keys_in(session& s) : s_(s) {}

  bool next_key(key_press& key, int64_t idle_after_ns) override {
    if (take_queued(key)) return true;
    if (!s_.started_by_parent && s_.term->is_tty()) s_.term->set_mode(tty_mode::raw);
    flush(s_);
    take_keyboard();
    for (;;) {
      const int64_t deadline = s_.keys.deadline_ms();
      const int64_t now_ms = monotonic_ns() / 1000000;
      int64_t timeout_ns =
          deadline < 0 ? -1 : (deadline > now_ms ? (deadline - now_ms) * 1000000 : 0);
      const bool idle_check = idle_after_ns >= 0 && timeout_ns < 0;
      if (idle_check) timeout_ns = idle_after_ns;
      const wait_result got = s_.term->wait_input(timeout_ns);
      // Nothing sounds and nothing is typed.
      if (idle_check && got == wait_result::timeout) return false;
      switch (got) {
        case wait_result::ready: {
          unsigned char buf[256];
          const long n = s_.term->read_some(buf, sizeof buf);
          if (n == 0) end_of_input(s_);
          s_.queued_keys_ns = monotonic_ns();
          if (n > 0) {
            s_.keys.feed(buf, static_cast<size_t>(n), s_.queued_keys_ns / 1000000, s_.queued_keys);
            s_.term->keyboard_replies(s_.keys.take_replies());
          }
          break;
        }
        case wait_result::timeout:
          s_.queued_keys_ns = monotonic_ns();
          s_.keys.expire(s_.queued_keys_ns / 1000000, s_.queued_keys);
          break;
        case wait_result::signal:
          handle_signals(s_);
          flush(s_);
          // After a stop the keyboard was given back with the terminal.
          take_keyboard();
          break;
        case wait_result::closed:
          end_of_input(s_);
      }
      if (take_queued(key)) return true;
    }
  }

 private:
  // The next of the keys decoded and not read yet. The queue is the one the
  // decoder appends to; it is emptied once every key in it was read.
  bool take_queued(key_press& key) {
    std::vector<int>& queue = s_.queued_keys;
    if (s_.next_queued_key >= queue.size()) return false;
    key.code = queue[s_.next_queued_key++];
    key.at_ns = score_time_of(s_.seg->clock, s_.queued_keys_ns);
    if (s_.next_queued_key == queue.size()) {
      queue.clear();
      s_.next_queued_key = 0;
    }
    return true;
  }

  // The keyboard modes for reading keys, once the screen is drawn.
  void take_keyboard() const {
    const std::string bytes = s_.term->take_keyboard();
    if (!bytes.empty()) s_.term->write_all(bytes);
  }

  session& s_;
};

class posix_clock : public clock_port {
 public:
  explicit posix_clock(session& s) : s_(s) {}

  bool is_virtual() const override { return s_.seg->clock.virtual_clock != 0; }
  int64_t now_ns() const override { return score_now_ns(s_.seg->clock); }
  void wait_until(int64_t deadline_ns) override {
    clock_state& clock = s_.seg->clock;
    if (clock.virtual_clock) {
      clock.virtual_ms = deadline_ns / 1000000;
      publish(s_);
      if (terminate_pending()) handle_signals(s_);
      return;
    }
    // What the recording holds up to now is handed back before the wait, so
    // that a child killed meanwhile leaves a state that agrees with the file.
    publish(s_);
    while (s_.term->sleep_until(clock.origin_ns + deadline_ns) == wait_result::signal) {
      handle_signals(s_);
      flush(s_);
    }
    publish(s_);
  }

 private:
  session& s_;
};

class child_launcher : public launcher {
 public:
  explicit child_launcher(session& s) : s_(s) {}

  bool find(const char* name, std::string& program) override {
    const std::string dir = own_directory();
    if (dir.empty()) {
      // Only what lies beside this program may run, and where that is cannot
      // be told: nothing runs.
      s_.placeless = true;
      return false;
    }
    if (resolve_beside(dir, name, program)) return true;
    std::string base;
    if (program_file_name(name, base)) {
      std::vector<std::string>& missing = s_.missing_players;
      if (std::find(missing.begin(), missing.end(), base) == missing.end()) missing.push_back(base);
    }
    return false;
  }

  child_end run(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {program.substr(program.rfind('/') + 1)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Keys typed while the child runs come in the user's own form, for
    // whoever reads them.
    s_.term->give_keyboard_back();
    std::vector<int> keep;
    std::string env;
    hand_over_segment(*s_.live, *s_.seg);
    if (s_.seg_fd >= 0) {
      keep.push_back(s_.seg_fd);
      env = std::string(shared_env) + "=" + std::to_string(s_.seg_fd);
    }
    if (s_.seg->recording.wav_fd >= 0) keep.push_back(s_.seg->recording.wav_fd);
    if (s_.seg->pcspkr.fd >= 0) keep.push_back(s_.seg->pcspkr.fd);
    child_end end;
    const pid_t pid = start_program(program, argv, env, keep);
    if (pid < 0) return end;
    end.started = true;
    s_.child_pid = pid;
    s_.child_ended = false;
    const int status = wait_child(s_);
    s_.child_pid = 0;
    s_.child_ended = false;
    take_back(s_);
    // The tty as this program set it, whatever the shell or the child did to
    // it meanwhile.
    s_.term->reapply_mode();
    s_.display->refresh_size();
    if (status == -1) return end;
    end.killed = !WIFEXITED(status);
    end.status = end.killed ? WTERMSIG(status) : WEXITSTATUS(status);
    return end;
  }

 private:
  session& s_;
};

class trace_file_out : public trace_out {
 public:
  explicit trace_file_out(trace_file& file) : file_(file) {}
  void write_line(const std::string& text) override { file_.write_line(text); }

 private:
  trace_file& file_;
};

}  // namespace

void connect_ports(session& s) {
  s.screen_port = std::make_unique<tty_screen_out>(s);
  s.keys_port = std::make_unique<tty_keys_in>(s);
  s.waits_port = std::make_unique<posix_clock>(s);
  s.launch_port = std::make_unique<child_launcher>(s);
  s.trace_port = std::make_unique<trace_file_out>(s.trace);
  s.ports.program = s.program;
  s.ports.model = s.model.get();
  s.ports.display = s.screen_port.get();
  s.ports.keys = s.keys_port.get();
  s.ports.clock = s.waits_port.get();
  s.ports.speaker = s.speaker.get();
  s.ports.launch = s.launch_port.get();
  s.ports.trace = s.tracing ? s.trace_port.get() : nullptr;
}

}  // namespace tonarello

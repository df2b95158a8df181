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

namespace {

// Whether a wait reads the keyboard now. While a child runs, only before
// this program has read its first key: keys typed during the tune under its
// welcome are its own next keys, and their answers to the start-up
// questions with them; keys typed during a later tune (the closing one,
// after which the program ends) stay for whoever reads the keyboard next.
bool reading_keys(const session& s) {
  if (s.input_gone) return false;
  return s.in_key_wait || (s.reads_keyboard && (s.child_pid == 0 || !s.key_read));
}

// When an unfinished sequence (a lone Esc) is to be settled, monotonic;
// negative: none is.
int64_t escape_deadline_ns(const session& s) {
  const int64_t deadline_ms = s.keys.deadline_ms();
  return deadline_ms < 0 ? -1 : deadline_ms * 1000000;
}

// An Esc whose next byte did not come in time is Esc, known for one at its
// deadline.
void expire_keys(session& s, int64_t now_ns) {
  const int64_t deadline_ns = escape_deadline_ns(s);
  if (deadline_ns < 0 || now_ns < deadline_ns) return;
  s.keys.expire(now_ns / 1000000, s.queued_keys);
  s.queued_keys_at_ns.resize(s.queued_keys.size(), deadline_ns);
}

bool key_waits(const session& s) { return s.next_queued_key < s.queued_keys.size(); }

// Bytes that arrived at at_ns, decoded into the key queue.
void queue_keys(session& s, const unsigned char* bytes, size_t count, int64_t at_ns) {
  // An Esc settled by these bytes' lateness was known for one at its own
  // deadline, not theirs.
  expire_keys(s, at_ns);
  s.keys.feed(bytes, count, at_ns / 1000000, s.queued_keys);
  s.queued_keys_at_ns.resize(s.queued_keys.size(), at_ns);
  s.term->keyboard_replies(s.keys.take_replies());
}

// What the terminal has sent, read at once and decoded as having arrived
// now.
void read_arrived(session& s) {
  unsigned char buf[256];
  const long n = s.term->read_some(buf, sizeof buf);
  if (n == 0) s.input_gone = true;
  if (n > 0) queue_keys(s, buf, static_cast<size_t>(n), monotonic_ns());
}

}  // namespace

wait_result wait_reading(session& s, int64_t deadline_ns, bool until_key) {
  for (;;) {
    if (until_key && key_waits(s)) return wait_result::ready;
    const bool reading = reading_keys(s);
    int64_t until = deadline_ns;
    const int64_t escape_ns = reading ? escape_deadline_ns(s) : -1;
    if (escape_ns >= 0 && (until < 0 || escape_ns < until)) until = escape_ns;
    const wait_result got = s.term->sleep_until(until, reading);
    switch (got) {
      case wait_result::ready:
        read_arrived(s);
        break;
      case wait_result::closed:
        s.input_gone = true;
        break;
      case wait_result::timeout: {
        const int64_t now = monotonic_ns();
        expire_keys(s, now);
        if (deadline_ns >= 0 && now >= deadline_ns) return wait_result::timeout;
        break;
      }
      case wait_result::signal:
        return got;
    }
  }
}

void flush(session& s, int64_t not_after_ns, bool until_key) {
  int64_t hold_ns = s.display->hold_ns(*s.speaker);
  if (hold_ns > 0) {
    int64_t until = monotonic_ns() + hold_ns;
    if (not_after_ns >= 0 && not_after_ns < until) until = not_after_ns;
    // A signal ends the hold; it is acted on by the wait that follows.
    wait_reading(s, until, until_key);
  }
  s.display->flush();
  publish(s);
}

void flush(session& s) { flush(s, -1, false); }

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
  void flush_before(int64_t deadline_ns) override {
    tonarello::flush(s_, s_.seg->clock.origin_ns + deadline_ns, false);
  }

 private:
  session& s_;
};

// While the program waits for a key, its waits read the keyboard whatever
// it is.
class key_wait {
 public:
  explicit key_wait(session& s) : s_(s) { s_.in_key_wait = true; }
  ~key_wait() { s_.in_key_wait = false; }
  key_wait(const key_wait&) = delete;
  key_wait& operator=(const key_wait&) = delete;

 private:
  session& s_;
};

class tty_keys_in : public keys_in {
 public:
  explicit tty_keys_in(session& s) : s_(s) {}

  bool next_key(key_press& key, int64_t idle_after_ns) override {
    if (take_queued(key)) return true;
    if (!s_.started_by_parent && s_.term->is_tty()) s_.term->set_mode(tty_mode::raw);
    const key_wait during(s_);
    // A key typed while the frame waits for its sound is read at once.
    tonarello::flush(s_, -1, true);
    take_keyboard();
    const int64_t idle_at_ns = idle_after_ns >= 0 ? monotonic_ns() + idle_after_ns : -1;
    for (;;) {
      if (take_queued(key)) return true;
      if (s_.input_gone) end_of_input(s_);
      switch (wait_reading(s_, idle_at_ns, true)) {
        case wait_result::timeout:
          // Nothing sounds and nothing was typed: the caller lets the
          // outputs go and waits again (an Esc still to be settled is, then).
          return false;
        case wait_result::signal:
          handle_signals(s_);
          tonarello::flush(s_);
          // After a stop the keyboard was given back with the terminal.
          take_keyboard();
          break;
        default:
          break;
      }
    }
  }

 private:
  // The next of the keys decoded and not read yet. The queue is the one the
  // decoder appends to; it is emptied once every key in it was read.
  bool take_queued(key_press& key) {
    std::vector<int>& queue = s_.queued_keys;
    if (s_.next_queued_key >= queue.size()) return false;
    key.code = queue[s_.next_queued_key];
    key.at_ns = score_time_of(s_.seg->clock, s_.queued_keys_at_ns[s_.next_queued_key]);
    ++s_.next_queued_key;
    s_.key_read = true;
    if (s_.next_queued_key == queue.size()) {
      queue.clear();
      s_.queued_keys_at_ns.clear();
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
    // Keys typed meanwhile are read as they come, so that each is stamped
    // with its arrival (an Esc and the key after it stay two keys).
    while (wait_reading(s_, clock.origin_ns + deadline_ns, false) == wait_result::signal) {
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

// The web edition's ports (ports.h) over the page's calls (page.h): the
// page draws the screen model's cells, queues keys already decoded, keeps
// the clock and runs child programs in modules of their own; the page's
// audio worklet is the speaker's one sink. The console calls themselves are
// console.cpp's, as at a terminal. One web_session per module, made on the
// first call; the host ends it with web_console_end once main has returned.
#include <emscripten.h>
#include <time.h>

#include <memory>
#include <string>

#include "page.h"
#include "ports.h"
#include "program_name.h"
#include "screen.h"
#include "speaker_out.h"
#include "synth.h"

namespace tonarello {
namespace {

// The page clock: performance.now(), in nanoseconds.
int64_t page_now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Score time of a moment on the page clock: since the top program began.
int64_t page_to_score_ns(double page_ms) {
  return static_cast<int64_t>((page_ms - web_origin_ms()) * 1e6);
}

struct web_session {
  std::string program;
  bool top = true;
  bool virtual_clock = false;
  screen_memory memory;
  std::unique_ptr<screen> model;
  // The tone as the page last had it: a child goes on from its parent's,
  // and the parent from its child's.
  speaker_state speaker_now;
  std::unique_ptr<speaker_out> speaker;
  bool ended = false;
  std::unique_ptr<screen_out> screen_port;
  std::unique_ptr<keys_in> keys_port;
  std::unique_ptr<clock_port> clock_port_;
  std::unique_ptr<launcher> launch_port;
  std::unique_ptr<trace_out> trace_port;
  console_ports ports;
};

web_session* the_session = nullptr;

int64_t score_now_ns(const web_session& s) {
  if (s.virtual_clock) return static_cast<int64_t>(web_virtual_ms()) * 1000000;
  return page_now_ns() - static_cast<int64_t>(web_origin_ms() * 1e6);
}

// The page's speaker: the worklet, placed by the host on its audio
// timeline. Changes go out in score time; the host ties that to the page
// clock where the top program began.
class page_speaker_sink : public speaker_sink {
 public:
  void change(int64_t at_ns, uint32_t divisor, bool keyed) override {
    web_speaker(static_cast<double>(at_ns) / 1e6, divisor, keyed ? 1 : 0);
  }
};

// The page always shows the model: there is no cursor of its own to write
// at, so text goes into the model whatever the first call was.
class page_screen_out : public screen_out {
 public:
  explicit page_screen_out(web_session& s) : s_(s) {}
  void take_display(bool /*clearing*/) override {}
  bool model_shown() const override { return true; }
  void write_at_cursor(const char* text, size_t length, attribute /*attr*/) override {
    s_.model->write(text, length);
  }
  void flush() override {
    if (!s_.model->dirty()) return;
    s_.model->take_scrolls();  // the page draws whole frames
    s_.model->clear_dirty();
    web_screen_give(&s_.memory.cells, &s_.memory.cursor);
  }

 private:
  web_session& s_;
};

// Keys come decoded from the page's queue; nothing on the page needs to be
// let go while a key is awaited, so the wait never gives up.
class page_keys_in : public keys_in {
 public:
  explicit page_keys_in(web_session& s) : s_(s) {}
  bool next_key(key_press& key, int64_t /*idle_after_ns*/) override {
    s_.screen_port->flush();
    double arrival_ms = 0;
    key.code = web_key_next(&arrival_ms);
    key.at_ns = s_.virtual_clock ? score_now_ns(s_) : page_to_score_ns(arrival_ms);
    return true;
  }

 private:
  web_session& s_;
};

class page_clock : public clock_port {
 public:
  explicit page_clock(web_session& s) : s_(s) {}
  bool is_virtual() const override { return s_.virtual_clock; }
  int64_t now_ns() const override { return score_now_ns(s_); }
  void wait_until(int64_t deadline_ns) override {
    if (s_.virtual_clock) {
      web_virtual_set(static_cast<double>(deadline_ns / 1000000));
      return;
    }
    web_sleep_until(web_origin_ms() + static_cast<double>(deadline_ns) / 1e6);
  }

 private:
  web_session& s_;
};

class page_launcher : public launcher {
 public:
  explicit page_launcher(web_session& s) : s_(s) {}
  bool find(const char* name, std::string& program) override {
    return program_file_name(name, program);
  }
  // No arguments reach a player: the page starts it by its file name.
  child_end run_child(const std::string& program,
                      const std::vector<std::string>& /*args*/) override {
    const int status = web_spawn(program.c_str());
    // The child wrote on the page's screen and may have left a tone on; this
    // program writes on from there in its own window and colours.
    web_screen_take(&s_.memory.cells, &s_.memory.cursor);
    s_.speaker_now.freq_hz = speaker_tone_hz(web_speaker_divisor());
    child_end end;
    end.started = true;
    // The page returns 128 and up for a child that died, as a shell does.
    end.killed = status >= 128;
    end.status = end.killed ? status - 128 : status;
    return end;
  }

 private:
  web_session& s_;
};

class page_trace_out : public trace_out {
 public:
  void write_line(const std::string& text) override { web_trace(text.c_str()); }
};

}  // namespace

console_ports& start_console(first_call /*kind*/) {
  auto* s = new web_session();
  char name[64] = {};
  web_program_name(name, sizeof name);
  s->program = name;
  s->top = web_is_top() != 0;
  s->virtual_clock = web_clock_virtual() != 0;
  // The program starts on the screen as the page has it: its window the
  // whole screen, its colours those of the cell under the cursor.
  web_screen_take(&s->memory.cells, &s->memory.cursor);
  s->model = std::make_unique<screen>(s->memory.cells, s->memory.cursor);
  s->speaker_now.freq_hz = speaker_tone_hz(web_speaker_divisor());
  s->speaker = std::make_unique<speaker_out>(s->speaker_now);
  s->speaker->add(std::make_unique<page_speaker_sink>());
  s->screen_port = std::make_unique<page_screen_out>(*s);
  s->keys_port = std::make_unique<page_keys_in>(*s);
  s->clock_port_ = std::make_unique<page_clock>(*s);
  s->launch_port = std::make_unique<page_launcher>(*s);
  s->trace_port = std::make_unique<page_trace_out>();
  s->ports = console_ports{s->program,           s->model.get(),       s->screen_port.get(),
                           s->keys_port.get(),   s->clock_port_.get(), s->speaker.get(),
                           s->launch_port.get(), s->trace_port.get()};
  the_session = s;
  return s->ports;
}

}  // namespace tonarello

using namespace tonarello;

// The one ending, called by the host once main has returned: the last frame
// goes out, and the top program leaves the speaker silent, as it does at a
// terminal.
extern "C" EMSCRIPTEN_KEEPALIVE void web_console_end() {
  if (!the_session) start_console(first_call::other);
  web_session& s = *the_session;
  if (s.ended) return;
  s.ended = true;
  if (s.top && s.speaker->freq_hz() != 0) s.speaker->set(0, score_now_ns(s));
  s.speaker->end_run(score_now_ns(s), false);
  s.model->clear_dirty();
  web_screen_give(&s.memory.cells, &s.memory.cursor);
}

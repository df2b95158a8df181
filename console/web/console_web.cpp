// The console calls on the web platform: the same screen model, speaker
// module (score time, the timer's limits, the wait chain), trace lines and
// program-name rule as the terminal edition, wired to the page's ports
// (ports.h) instead of a tty, an audio device and fork. The page's audio
// worklet is one more speaker sink. One web_console per module, made on the
// first call; the host ends it with web_console_end when main has returned.
#define CONSOLE_WITHOUT_TOUPPER
#include <emscripten.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "clock.h"
#include "console.h"
#include "launch.h"
#include "ports.h"
#include "screen.h"
#include "speaker_out.h"
#include "trace.h"

namespace tonarello {
namespace {

// The page's speaker: the worklet, placed by the host on its audio
// timeline. Changes go out in score time; the host ties that to the page
// clock where the top program began.
class web_speaker_sink : public speaker_sink {
 public:
  void change(int64_t at_ns, uint32_t divisor, unsigned freq_hz, bool keyed) override {
    web_speaker(static_cast<double>(at_ns) / 1e6, divisor, divisor ? freq_hz : 0, keyed ? 1 : 0);
  }
};

struct web_console {
  std::string program;
  bool top = true;
  bool virtual_clock = false;
  screen_cells cells;
  screen_pos cursor;
  std::unique_ptr<screen> scr;
  // The tone as the page last had it: a child goes on from its parent's,
  // and the parent from its child's.
  uint32_t freq_hz = 0;
  std::unique_ptr<speaker_out> speaker;
  bool ended = false;
};

web_console* g = nullptr;

web_console& state() {
  if (g) return *g;
  auto* c = new web_console();
  char name[64] = {};
  web_program_name(name, sizeof name);
  c->program = name;
  c->top = web_is_top() != 0;
  c->virtual_clock = web_clock_virtual() != 0;
  // The program starts on the screen as the page has it: its window the
  // whole screen, its colours those of the cell under the cursor.
  web_screen_take(&c->cells, &c->cursor);
  c->scr = std::make_unique<screen>(c->cells, c->cursor);
  c->freq_hz = web_speaker_freq();
  c->speaker = std::make_unique<speaker_out>(c->freq_hz);
  c->speaker->add(std::make_unique<web_speaker_sink>());
  g = c;
  return *c;
}

// Score time: since the top program began, on the virtual clock or the
// page's (the monotonic clock is performance.now()).
int64_t page_to_score_ns(double page_ms) {
  return static_cast<int64_t>((page_ms - web_origin_ms()) * 1e6);
}

int64_t clock_ns(const web_console& c) {
  if (c.virtual_clock) return static_cast<int64_t>(web_virtual_ms()) * 1000000;
  return monotonic_ns() - static_cast<int64_t>(web_origin_ms() * 1e6);
}

void trace(const web_console& c, const char* call, long argument = -1) {
  const std::string line = trace_text(static_cast<double>(clock_ns(c)) / 1e6, c.virtual_clock,
                                      c.program, call, argument);
  web_trace(line.c_str());
}

void flush(web_console& c) {
  if (!c.scr->dirty()) return;
  c.scr->take_scrolls();  // the page draws whole frames
  c.scr->clear_dirty();
  web_screen_give(&c.cells, &c.cursor);
}

void set_speaker(web_console& c, unsigned freq_hz) { c.speaker->set(freq_hz, clock_ns(c)); }

}  // namespace
}  // namespace tonarello

using namespace tonarello;

// Called by the host once main has returned: the last frame goes out, and
// the top program leaves the speaker silent, as it does at a terminal.
extern "C" EMSCRIPTEN_KEEPALIVE void web_console_end() {
  web_console& c = state();
  if (c.ended) return;
  c.ended = true;
  if (c.top && c.speaker->freq_hz() != 0) set_speaker(c, 0);
  c.speaker->finish(clock_ns(c), false);
  c.scr->clear_dirty();
  web_screen_give(&c.cells, &c.cursor);
}

void clrscr() { state().scr->clrscr(); }

void window(int left, int top, int right, int bottom) {
  state().scr->window(left, top, right, bottom);
}

void gotoxy(int column, int row) { state().scr->gotoxy(column, row); }

void textcolor(int colour) { state().scr->textcolor(colour); }

void textbackground(int colour) { state().scr->textbackground(colour); }

int cprintf(const char* format, ...) {
  web_console& c = state();
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n <= 0) return n < 0 ? 0 : n;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(&text[0], text.size(), format, args);
  va_end(args);
  text.resize(static_cast<size_t>(n));
  c.scr->write(text.data(), text.size());
  return n;
}

int getch() {
  web_console& c = state();
  flush(c);
  const int code = web_key_next();
  c.speaker->key_read(c.virtual_clock ? clock_ns(c) : page_to_score_ns(web_key_arrival_ms()));
  return code;
}

void sound(unsigned freq_hz) {
  web_console& c = state();
  trace(c, "sound", static_cast<long>(freq_hz));
  // sound(0) is not nosound(): 0 Hz cannot be set on the timer either.
  if (freq_hz == 0) return;
  set_speaker(c, freq_hz);
}

void nosound() {
  web_console& c = state();
  trace(c, "nosound");
  set_speaker(c, 0);
}

void delay(unsigned duration_ms) {
  web_console& c = state();
  trace(c, "delay", static_cast<long>(duration_ms));
  flush(c);
  const int64_t deadline_ns = c.speaker->delay(duration_ms, clock_ns(c));
  if (c.virtual_clock) {
    web_virtual_set(static_cast<double>(deadline_ns / 1000000));
    return;
  }
  web_sleep_until(web_origin_ms() + static_cast<double>(deadline_ns) / 1e6);
}

int spawnl(int mode, const char* name, ...) {
  web_console& c = state();
  std::string file;
  // No arguments reach a player: those after the name are not read.
  if (mode != 0 || !program_file_name(name, file)) return -1;
  flush(c);
  c.speaker->before_child();
  const int status = web_spawn(file.c_str());
  // The child wrote on the page's screen and may have left a tone on; this
  // program writes on from there in its own window and colours.
  web_screen_take(&c.cells, &c.cursor);
  c.freq_hz = web_speaker_freq();
  c.speaker->break_chain();
  // A child that died could not silence the tone it was sounding.
  if (status >= 128) set_speaker(c, 0);
  return status;
}

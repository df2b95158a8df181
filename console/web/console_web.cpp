// The console calls on the web platform: the same screen model, wait chain,
// trace lines and program-name rule as the terminal edition, wired to the
// page's ports (ports.h) instead of a tty, an audio device and fork. One
// web_console per module, made on the first call; the host ends it with
// web_console_end when main has returned.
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
#include "trace.h"

namespace tonarello {
namespace {

struct web_console {
  std::string program;
  bool top = true;
  bool virtual_clock = false;
  screen_cells cells;
  screen_pos cursor;
  std::unique_ptr<screen> scr;
  wait_chain chain;
  // When the program's last timed call was meant to happen, on the page
  // clock: the deadline of the wait just ended, the arrival of the key just
  // read, or after a launch the moment of the first sound or nosound (-1
  // until then). Changes of the speaker are placed there and waits chain
  // from there, so that a program held up by a busy page (or by its own
  // trace) still places its notes where its waits and its keys put them.
  double intended_ms = -1;
  // Since the last key read, and no launch since: what the program does
  // answers that key.
  bool keyed = false;
  bool ended = false;
};

web_console* g = nullptr;

double page_now_ms() { return static_cast<double>(monotonic_ns()) / 1e6; }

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
  g = c;
  return *c;
}

double clock_ms(const web_console& c) {
  return c.virtual_clock ? web_virtual_ms() : page_now_ms() - web_origin_ms();
}

void trace(const web_console& c, const char* call, long argument = -1) {
  const std::string line = trace_text(clock_ms(c), c.virtual_clock, c.program, call, argument);
  web_trace(line.c_str());
}

void flush(web_console& c) {
  if (!c.scr->dirty()) return;
  c.scr->take_scrolls();  // the page draws whole frames
  c.scr->clear_dirty();
  web_screen_give(&c.cells, &c.cursor);
}

// Where a timed call belongs on the page clock: where the calls before it
// put it, unless the program was held up for longer than a chain may
// stretch; then now.
double intended_now(web_console& c) {
  const double now_ms = page_now_ms();
  if (c.intended_ms < 0 || c.intended_ms > now_ms ||
      now_ms - c.intended_ms >= static_cast<double>(chain_slack_ns) / 1e6)
    c.intended_ms = now_ms;
  return c.intended_ms;
}

void set_speaker(web_console& c, unsigned freq_hz) {
  web_speaker(c.virtual_clock ? web_virtual_ms() : intended_now(c), freq_hz, c.keyed ? 1 : 0);
}

void returned_from_elsewhere(web_console& c) {
  c.chain.break_chain();
  c.intended_ms = -1;
  c.keyed = false;
}

}  // namespace
}  // namespace tonarello

using namespace tonarello;

// Called by the host once main has returned: the last frame goes out, and
// the top program leaves the speaker silent, as it does at a terminal.
extern "C" EMSCRIPTEN_KEEPALIVE void web_console_end() {
  web_console& c = state();
  if (c.ended) return;
  c.ended = true;
  if (c.top && web_speaker_freq() != 0) set_speaker(c, 0);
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
  returned_from_elsewhere(c);
  c.intended_ms = web_key_arrival_ms();
  c.keyed = true;
  return code;
}

void sound(unsigned freq_hz) {
  web_console& c = state();
  trace(c, "sound", static_cast<long>(freq_hz));
  // The timer cannot divide its clock down that far; a PC ignores it too.
  if (freq_hz <= 18) return;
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
  if (c.virtual_clock) {
    web_virtual_advance(duration_ms);
    return;
  }
  const double start_ms = intended_now(c);
  const int64_t deadline_ns =
      c.chain.next_deadline(static_cast<int64_t>(start_ms * 1e6), duration_ms);
  c.intended_ms = static_cast<double>(deadline_ns) / 1e6;
  web_sleep_until(c.intended_ms);
}

int spawnl(int mode, const char* name, ...) {
  web_console& c = state();
  std::string file;
  // No arguments reach a player: those after the name are not read.
  if (mode != 0 || !program_file_name(name, file)) return -1;
  flush(c);
  const int status = web_spawn(file.c_str());
  // The child wrote on the page's screen; this program writes on from there
  // in its own window and colours.
  web_screen_take(&c.cells, &c.cursor);
  returned_from_elsewhere(c);
  return status;
}

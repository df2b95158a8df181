// The console calls: each hands off to the module that owns what it does,
// through the ports the platform supplies (ports.h). Nothing here knows
// whether the screen is a terminal or a page, or where the sound goes.
// The standard headers below declare the C library's toupper.
#define CONSOLE_WITHOUT_TOUPPER
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ports.h"
#include "trace_line.h"

namespace tonarello {
namespace {

console_ports* started = nullptr;

console_ports& ports(first_call kind = first_call::other) {
  if (!started) started = &start_console(kind);
  return *started;
}

void trace(const console_ports& c, const char* call, long argument = -1) {
  if (!c.trace) return;
  const double now_ms = static_cast<double>(c.clock->now_ns()) / 1e6;
  c.trace->write_line(trace_text(now_ms, c.clock->is_virtual(), c.program, call, argument));
}

// printf's formatting, into a string of the length the text needs; empty
// for a format the C library refuses.
std::string format_text(const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n > 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

}  // namespace
}  // namespace tonarello

using namespace tonarello;

void clrscr() {
  console_ports& c = ports(first_call::screen);
  c.screen_port->take_display(true);
  c.model->clrscr();
}

void window(int left, int top, int right, int bottom) {
  console_ports& c = ports(first_call::screen);
  c.screen_port->take_display(false);
  c.model->window(left, top, right, bottom);
}

void gotoxy(int column, int row) {
  console_ports& c = ports(first_call::screen);
  c.screen_port->take_display(false);
  c.model->gotoxy(column, row);
}

void textcolor(int colour) { ports().model->textcolor(colour); }

void textbackground(int colour) { ports().model->textbackground(colour); }

int cprintf(const char* format, ...) {
  console_ports& c = ports();
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  if (c.screen_port->model_shown())
    c.model->write(text.data(), text.size());
  else
    c.screen_port->write_at_cursor(text.data(), text.size(), c.model->current_attribute());
  return static_cast<int>(text.size());
}

int getch() {
  console_ports& c = ports(first_call::keyboard);
  key_press key;
  // Nothing sounds and nothing is typed: after a while the outputs let go,
  // and from then on nothing wakes up until a key comes.
  int64_t idle_after_ns = c.speaker->idle_after_ns();
  while (!c.keys->next_key(key, idle_after_ns)) {
    c.speaker->idle();
    idle_after_ns = -1;
  }
  c.speaker->key_read(key.at_ns);
  return key.code;
}

void sound(unsigned freq_hz) {
  console_ports& c = ports();
  trace(c, "sound", static_cast<long>(freq_hz));
  // sound(0) is not nosound(): 0 Hz cannot be set on the timer either.
  if (freq_hz == 0) return;
  c.speaker->set(freq_hz, c.clock->now_ns());
}

void nosound() {
  console_ports& c = ports();
  trace(c, "nosound");
  c.speaker->set(0, c.clock->now_ns());
}

void delay(unsigned duration_ms) {
  console_ports& c = ports();
  trace(c, "delay", static_cast<long>(duration_ms));
  const int64_t deadline_ns = c.speaker->delay(duration_ms, c.clock->now_ns());
  c.screen_port->flush_before(deadline_ns);
  c.clock->wait_until(deadline_ns);
}

int spawnl(int mode, const char* name, ...) {
  console_ports& c = ports();
  std::string program;
  if (mode != 0 || !c.launch->find(name, program)) return -1;
  std::vector<std::string> args;
  va_list list;
  va_start(list, name);
  while (const char* arg = va_arg(list, const char*)) args.emplace_back(arg);
  va_end(list);
  c.screen_port->flush();
  // The child's tones go to this program's outputs.
  c.speaker->before_child();
  const child_end end = c.launch->run_child(program, args);
  if (!end.started) return -1;
  // What the speaker does now is the child's doing, not this program's.
  c.speaker->break_chain();
  if (end.killed) {
    // Killed, the child could not silence the tone it was sounding.
    c.speaker->set(0, c.clock->now_ns());
    return 128 + end.status;
  }
  // The child's own exit status, 127 included: a program that could not be
  // started at all is -1 above.
  return end.status;
}

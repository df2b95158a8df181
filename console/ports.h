// What a platform gives the console calls (console.cpp): a screen out, keys
// in, a clock with its waits, the speaker with the platform's sinks, the
// launch of a child program and the trace. The terminal edition supplies
// them in posix/, the web edition in web/; the calls themselves and the
// pure modules under core/ are the same for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "screen.h"
#include "speaker_out.h"

namespace tonarello {

// How a program first used the console, which decides how it starts: one
// that draws a screen, one that reads keys, or one that only writes text
// and sounds (a player run alone at a prompt).
enum class first_call { screen, keyboard, other };

// Screen out: shows the screen model.
class screen_out {
 public:
  virtual ~screen_out() = default;
  // The program draws a screen: from now on the model is what the display
  // shows. clearing: it begins with clrscr.
  virtual void take_display(bool clearing) = 0;
  // Whether the display shows the model; until it does, text goes to the
  // display's own cursor (write_at_cursor) instead of into the model.
  virtual bool model_shown() const = 0;
  virtual void write_at_cursor(const char* text, size_t length, attribute attr) = 0;
  // Everything drawn since the last flush goes out. Before every wait, key
  // read and launch, so that what the program drew is seen while it waits.
  virtual void flush() = 0;
  // The same before a wait that ends at deadline_ns (score time): what the
  // program drew may wait for its sound, but never past the wait's end,
  // which stays where the program put it.
  virtual void flush_before(int64_t deadline_ns) {
    (void)deadline_ns;
    flush();
  }
};

// One key as the program reads it, with the score time it arrived at
// (nanoseconds since the top program started).
struct key_press {
  int code = 0;  // 0-255
  int64_t at_ns = 0;
};

// Keys in.
class keys_in {
 public:
  virtual ~keys_in() = default;
  // Waits for the next key. With idle_after_ns >= 0, gives up with false
  // once that long has passed with nothing typed, so that the speaker can
  // let its outputs go; the caller then waits again.
  virtual bool next_key(key_press& key, int64_t idle_after_ns) = 0;
};

// The clock and its waits, in score time: nanoseconds since the top program
// started, real or virtual.
class clock_port {
 public:
  virtual ~clock_port() = default;
  virtual bool is_virtual() const = 0;
  virtual int64_t now_ns() const = 0;
  // Returns at deadline_ns; under the virtual clock at once, with the clock
  // moved there.
  virtual void wait_until(int64_t deadline_ns) = 0;
};

// How a child program ended.
struct child_end {
  bool started = false;  // false: it could not be started at all
  bool killed = false;   // ended by a signal
  int status = -1;       // the exit code, the signal's number, or -1 unknown
};

// The launch of a child program, which the calling program waits for.
class launcher {
 public:
  virtual ~launcher() = default;
  // The program a PC-style name ("OPENTUNE.EXE") stands for; false when
  // there is none that may run.
  virtual bool find(const char* name, std::string& program) = 0;
  // Runs it with these arguments (after its own name) and waits for it.
  virtual child_end run_child(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Where the trace's lines go.
class trace_out {
 public:
  virtual ~trace_out() = default;
  // One line, without its line end.
  virtual void write_line(const std::string& text) = 0;
};

// What the console calls work with. Every pointer is set, but trace, which
// is null when no trace is kept.
struct console_ports {
  std::string program;  // this program's name, for the trace
  screen* model = nullptr;
  screen_out* screen_port = nullptr;
  keys_in* keys = nullptr;
  clock_port* clock = nullptr;
  speaker_out* speaker = nullptr;
  launcher* launch = nullptr;
  trace_out* trace = nullptr;
};

// Made by the platform on the first console call, which it is told, and
// kept until the process ends. The platform also owns every way the program
// ends.
console_ports& start_console(first_call kind);

}  // namespace tonarello

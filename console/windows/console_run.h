// One program's run on the Windows console, from its first console call to
// its end: the settings, the segment it shares with a child, the trace, the
// console, the speaker, the ports it hands the console calls, and every way
// it ends, the console's input mode given back on each (the normal end, a refused
// run, Ctrl-Break or the window closed, a crash). One per process, made by
// start_console.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "console_io.h"
#include "display.h"
#include "key_reader.h"
#include "ports.h"
#include "render.h"
#include "screen.h"
#include "segment.h"
#include "settings.h"
#include "speaker_out.h"
#include "trace.h"
#include "wasapi.h"

namespace tonarello {

class console_run {
 public:
  static console_ports& start(first_call kind);

 private:
  class screen_port;
  class keys_port;
  class clock_port_impl;
  class launch_port;
  class trace_port;

  bool owns_run() const { return !started_by_parent_; }
  // Start-up, in this order; the first that fails refuses the run.
  void read_environment();
  void make_segment();
  // The trace and the recording: both open before either is emptied, and a
  // file made here taken away again when the other cannot be had.
  void open_files();
  void take_console();
  void start_sound();
  void connect_ports();

  // Everything drawn goes out; a child publishes its copy of the segment.
  void flush();
  // Reads the keys waiting into the queue, each stamped now.
  void read_keys();
  // Waits until deadline_ns (monotonic; negative: none), reading the keys
  // as they come where this program reads them; with until_key, also
  // returns (true) once a key waits.
  bool wait_reading(int64_t deadline_ns, bool until_key);
  // After a child: what it handed back, if it follows on; else this
  // program's own copy, the console drawn afresh, the speaker silenced and
  // the recording cut back to where the child ended.
  void take_back();

  // The one ending, done once: the speaker, the last frame, the console's
  // input mode given back, what went wrong said after. True when the recording or the trace could
  // not be written whole.
  bool end_program();
  static void end_at_exit();
  [[noreturn]] void refuse(const std::string& why, int exit_status);
  void notice(const std::string& text) const;

  first_call first_ = first_call::other;
  win_settings cfg_;
  std::string program_;
  win_segment seg_;
  win_mapping mapping_;
  bool started_by_parent_ = false;
  std::unique_ptr<win_console> console_;
  std::unique_ptr<screen> model_;
  // The screen on the console; none where standard output is no console.
  std::unique_ptr<console_display> display_;
  // Without a console: the text written at the cursor, plain, for the next
  // flush.
  std::string pending_;
  stream_state stream_;
  key_reader keys_;
  // This program reads the keyboard (the top program with a screen), and
  // has read a key.
  bool reads_keyboard_ = false;
  bool key_read_ = false;
  std::unique_ptr<wasapi_device> device_;  // the top program's
  std::unique_ptr<speaker_out> speaker_;
  trace_writer trace_;
  bool tracing_ = false;
  std::vector<std::string> missing_players_;
  bool ended_ = false;
  std::unique_ptr<screen_out> screen_port_;
  std::unique_ptr<keys_in> keys_port_;
  std::unique_ptr<clock_port> clock_port_;
  std::unique_ptr<launcher> launch_port_;
  std::unique_ptr<trace_out> trace_port_;
  console_ports ports_;
};

}  // namespace tonarello

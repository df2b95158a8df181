// One program's run on a terminal: what the terminal edition's ports share.
// Made by start_console (start.cpp), one per process; the ports (ports.cpp),
// the job control (jobs.cpp) and the endings (ending.cpp) work on it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "display.h"
#include "keys.h"
#include "ports.h"
#include "screen.h"
#include "settings.h"
#include "shared.h"
#include "speaker_out.h"
#include "termcaps.h"
#include "terminal.h"
#include "trace.h"

namespace tonarello {

struct session {
  settings cfg;
  std::string program;
  // The segment this program works on, its own copy: for a child, checked
  // as adopted and published into the shared mapping (live) as it goes; for
  // any program, handed over into the mapping before a child starts and
  // taken back from it, checked, once the child has ended.
  shared_segment* seg = nullptr;
  shared_segment* live = nullptr;
  int seg_fd = -1;
  bool started_by_parent = false;
  pid_t parent_pid = 0;  // a child's parent, to tell when it is gone
  // What the terminal TERM names can do, read once at start.
  terminal_caps caps;
  std::unique_ptr<terminal> term;
  std::unique_ptr<screen> model;
  std::unique_ptr<tty_display> display;
  key_decoder keys;
  // The keys decoded and not read yet, from next_key on, and when their
  // bytes arrived (monotonic).
  std::vector<int> queued_keys;
  size_t next_queued_key = 0;
  int64_t queued_keys_ns = 0;
  std::unique_ptr<speaker_out> speaker;
  trace_file trace;
  bool tracing = false;
  pid_t child_pid = 0;
  // A child that ended while this program was stopping it.
  bool child_ended = false;
  int child_status = 0;
  // Something was left out because this program cannot tell where it lives.
  bool placeless = false;
  // The players looked for beside this program and not found there, by
  // name, each once.
  std::vector<std::string> missing_players;
  bool ended = false;
  // The ports over this session (ports.cpp), which the console calls use.
  std::unique_ptr<screen_out> screen_port;
  std::unique_ptr<keys_in> keys_port;
  std::unique_ptr<clock_port> waits_port;
  std::unique_ptr<launcher> launch_port;
  std::unique_ptr<trace_out> trace_port;
  console_ports ports;
};

// The one session, once start_console has made it.
session* current_session();

// A child goes on from where the parent stopped, and the parent from where
// the child stopped: a child hands its copy of the segment back as it goes.
void publish(session& s);
// Everything drawn goes out, and the segment is published.
void flush(session& s);
// Once a child has ended (or was given up on): what it handed back in the
// mapping, taken if it passes the checks (segment_follows_on), else this
// program goes on from its own copy with the terminal drawn afresh and the
// speaker silenced. Either way the recording is taken back as
// record_take_back says, the child's end being seen now.
void take_back(session& s);
// The speaker set at score time now.
void set_speaker(session& s, unsigned freq_hz);
// Makes the ports over the session and fills in s.ports.
void connect_ports(session& s);

}  // namespace tonarello

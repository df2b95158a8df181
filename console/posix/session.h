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
  // Started by a TONARELLO parent whose segment was refused: the program
  // runs as if alone, but the parent reads the terminal meanwhile.
  bool parent_reads_terminal = false;
  pid_t parent_pid = 0;  // a child's parent, to tell when it is gone
  // What the terminal TERM names can do, read once at start.
  terminal_caps caps;
  std::unique_ptr<terminal> term;
  std::unique_ptr<screen> model;
  std::unique_ptr<tty_display> display;
  key_decoder keys;
  // The keys decoded and not read yet, from next_key on, and when each one's
  // bytes arrived (monotonic), side by side.
  std::vector<int> queued_keys;
  std::vector<int64_t> queued_keys_at_ns;
  size_t next_queued_key = 0;
  // This program reads the keyboard (the top program with a screen): its
  // waits read the terminal as bytes come, so that each is stamped with its
  // arrival; the program waits for a key (whatever reads it); a key has
  // been read; the input is gone.
  bool reads_keyboard = false;
  bool in_key_wait = false;
  bool key_read = false;
  bool input_gone = false;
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
// Everything drawn goes out, the frame once the sound it follows is heard
// but no later than not_after_ns (monotonic; negative: no bound), reading
// the keyboard meanwhile; with until_key, also as soon as a key waits.
void flush(session& s, int64_t not_after_ns, bool until_key);
// Waits until deadline_ns (monotonic; negative: none) or a signal, reading
// the keyboard's bytes as they come where this program reads it now; with
// until_key, also returns (ready) once a key waits in the queue.
wait_result wait_reading(session& s, int64_t deadline_ns, bool until_key);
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

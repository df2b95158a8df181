// One program's run on a terminal, from its first console call to its end:
// the start-up, the ports it hands the console calls, the job control (a
// stop, a continue, a resize, an order to end, alone and with a child
// running, which stops and goes on with it as one job) and every way it
// ends. One per process, made by start_console; everything it uses lies
// below it (the input, tty/, sound/, the segment, native/), and nothing
// there calls back up.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "input.h"
#include "midi_input.h"
#include "output.h"
#include "ports.h"
#include "screen.h"
#include "shared.h"
#include "speaker_out.h"
#include "termcaps.h"
#include "trace.h"
#include "tty/display.h"
#include "tty/terminal.h"

namespace tonarello {

class terminal_run {
 public:
  // Starts the run for a program whose first console call is kind, or
  // refuses it (the program then exits). Called once, by start_console.
  static console_ports& start(first_call kind);

 private:
  class screen_port;
  class keys_port;
  class clock_port_impl;
  class launch_port;
  class trace_port;

  // Start-up: one step each, in this order; the first that fails refuses
  // the run (refuse), which gives back the terminal if it was taken.
  bool owns_run() const { return !started_by_parent_; }
  void read_environment();
  void check_run();
  void make_segment();
  void open_trace();
  void take_terminal();
  void start_sound();
  // The segment's parts the speaker's outputs work on.
  output_parts sound_parts();
  void connect_ports();

  // A child goes on from where the parent stopped, and the parent from
  // where the child stopped: a child hands its copy of the segment back as
  // it goes.
  void publish();
  // Everything drawn goes out, and the segment is published.
  void flush();
  // Everything drawn goes out, the frame once the sound it follows is heard
  // but no later than not_after_ns (monotonic; negative: no bound), reading
  // the keyboard meanwhile; with until_key, also as soon as a key waits.
  void flush(int64_t not_after_ns, bool until_key);
  // Waits until deadline_ns (monotonic; negative: none) or a signal,
  // reading the keys as they come where this program reads them now
  // (input::wait); with until_key, also returns (ready) once a key waits.
  wait_result wait_reading(int64_t deadline_ns, bool until_key);
  // Whether a wait reads the keyboard now.
  bool reading_keys() const;
  // Whether it does while a child runs.
  bool reads_keys_under_child() const { return reads_keyboard_ && !key_read_; }
  // Once a child has ended (or was given up on): what it handed back in the
  // mapping, taken if it passes the checks (segment_follows_on), else this
  // program goes on from its own copy with the terminal drawn afresh and
  // the speaker silenced. Either way each output takes back its part as its
  // row says (take_back_segment), the child's end being seen now.
  void take_back();
  // The speaker set at score time now.
  void set_speaker(unsigned freq_hz);

  // Job control. Acts on the signals recorded since the last call.
  void handle_signals();
  // Waits for the running child to end, acting on every signal meanwhile.
  // Returns its wait status, or -1 when it cannot be waited for.
  int wait_child();
  // Waits until the child ends, or with stops_too also until it stops, or
  // until the monotonic deadline. True when it did; an end is kept for
  // wait_child.
  bool wait_child_change(int64_t deadline_ns, bool stops_too);
  void after_continue();
  void stop_alone();
  void redraw_under_child();
  void stop_job(bool child_stopped);
  void continue_job();

  // The endings: a normal end (exit, or main returning), a terminating
  // signal, the keyboard gone, and a run refused. Each goes through
  // end_program, the one ending, done once: the last frame, the speaker,
  // the terminal given back as it was found, and what went wrong on the way
  // said once the terminal is back.
  // Before the terminal is given back, the answers to the start-up
  // questions that nothing has read yet are read away
  // (input::read_away_answers).
  // by_signal: ended by a signal, which silences the speaker even as a
  // child; a program that ends normally leaves a sounding tone to the
  // program that started it, as on a PC. True when a file could not be
  // written.
  bool end_program(bool by_signal);
  // Registered with atexit once the run has started.
  static void end_at_exit();
  // A terminating signal: the child is taken along, the program ends as
  // above and the signal is raised again.
  [[noreturn]] void end_by_signal(int sig);
  // The keyboard is gone (end of input or hang-up): nothing can ever be
  // read again, so the program ends rather than wait for ever.
  [[noreturn]] void end_of_input();
  // The run cannot go on: says why on the standard error, after the
  // program's name, ends (giving back what was set up) and exits with
  // exit_status.
  [[noreturn]] void refuse(const std::string& why, int exit_status);
  // What the run says on the standard error once the terminal is back.
  void notice(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void tell_missing_players() const;
  void tell_if_silent() const;
  bool report() const;

  first_call first_ = first_call::other;
  settings cfg_;
  std::string program_;
  // The segment this program works on, its own copy: for a child, checked
  // as adopted and published into the shared mapping (live) as it goes; for
  // any program, handed over into the mapping before a child starts and
  // taken back from it, checked, once the child has ended.
  shared_segment* seg_ = nullptr;
  shared_segment* live_ = nullptr;
  int seg_fd_ = -1;
  bool started_by_parent_ = false;
  // Started by a TONARELLO parent whose segment was refused: the program
  // runs as if alone, but the parent reads the terminal meanwhile.
  bool parent_reads_terminal_ = false;
  pid_t parent_pid_ = 0;  // a child's parent, to tell when it is gone
  // What the terminal TERM names can do, read once at start.
  terminal_caps caps_;
  std::unique_ptr<terminal> term_;
  std::unique_ptr<screen> model_;
  std::unique_ptr<tty_display> display_;
  // A MIDI keyboard, one of the keys' sources where there is one (kept
  // until input_ has gone).
  std::unique_ptr<midi_keyboard> midi_;
  bool midi_looked_for_ = false;
  // The keys' sources, their queue and the waits that read them.
  std::unique_ptr<input> input_;
  // This program reads the keyboard (the top program with a screen): its
  // waits read the terminal as bytes come, so that each is stamped with its
  // arrival; the program waits for a key (whatever reads it); a key has
  // been read.
  bool reads_keyboard_ = false;
  bool in_key_wait_ = false;
  bool key_read_ = false;
  std::unique_ptr<speaker_out> speaker_;
  trace_file trace_;
  bool tracing_ = false;
  pid_t child_pid_ = 0;
  // A child that ended while this program was stopping it.
  bool child_ended_ = false;
  int child_status_ = 0;
  // Something was left out because this program cannot tell where it lives.
  bool placeless_ = false;
  // The players looked for beside this program and not found there, by
  // name, each once.
  std::vector<std::string> missing_players_;
  bool ended_ = false;
  // The ports over this run, which the console calls use.
  std::unique_ptr<screen_out> screen_port_;
  std::unique_ptr<keys_in> keys_port_;
  std::unique_ptr<clock_port> clock_port_;
  std::unique_ptr<launcher> launch_port_;
  std::unique_ptr<trace_out> trace_port_;
  console_ports ports_;
};

}  // namespace tonarello

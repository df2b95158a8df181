// The page's calls: what the page gives a program in place of a terminal,
// an audio device, a clock and a process table, over which web_ports.cpp
// supplies the console's ports (console/ports.h). The page supplies
//   screen out   web_screen_take / web_screen_give (the page draws the cells)
//   keys in      web_key_next (PC codes, already decoded, with their arrival)
//   clock, waits web_clock_virtual, web_virtual_ms / web_virtual_set,
//                web_origin_ms, web_sleep_until
//   speaker      web_speaker, web_speaker_freq (one speaker_sink's output: the
//                score timeline, the timer's limits and the wait chain are
//                speaker_out's, as natively)
//   launch       web_spawn, web_program_name, web_is_top
//   trace        web_trace (the lines are trace_line.h's)
// Everything else (the console calls, the screen model, the speaker
// module, the program-name rule) is the console layer's own code, compiled
// for the page.
//
// They are implemented in JavaScript (ports.js, linked into every program's
// module) over the page's host (hostPorts in web/programs.js), which all the
// programs of a page share, as PC programs share the screen and the
// speaker. The calls marked "waits" suspend the program (ASYNCIFY) and
// return when the page has the answer.
#pragma once

#include <cstdint>

extern "C" {

// --- screen out ----------------------------------------------------------------
// The page's screen is the one all programs write on. A program takes it
// (cells and cursor, the layout of screen_cells and screen_pos) when it
// starts and after a child ends, and hands it back before anything that can
// let the page draw: a wait, a key read, a launch, its end.
void web_screen_take(void* cells, void* cursor);
void web_screen_give(const void* cells, const void* cursor);

// --- keys in ---------------------------------------------------------------------
// The next PC key code 0-255 from the page's queue, and when its key
// arrived on the page clock, into arrival_ms. Waits.
int web_key_next(double* arrival_ms);

// --- clock and waits -----------------------------------------------------------------
// 1 under the virtual clock.
int web_clock_virtual(void);
// Virtual milliseconds since the top program started.
double web_virtual_ms(void);
void web_virtual_set(double ms);
// Where the top program's real time began, on the page clock (the
// monotonic clock in milliseconds).
double web_origin_ms(void);
// Returns once the page clock reaches deadline_ms. Waits.
void web_sleep_until(double deadline_ms);

// --- speaker -----------------------------------------------------------------------------
// From at_ms of score time (since the top program began, on the virtual
// clock under it) the speaker takes timer divisor `divisor` (0: silent),
// asked for as freq_hz (0 when silent); keyed when the change answers a key,
// which the page then sounds with less delay.
void web_speaker(double at_ms, uint32_t divisor, unsigned freq_hz, int keyed);
// The tone the page's speaker was last set to (0: silent).
unsigned web_speaker_freq(void);

// --- launch -------------------------------------------------------------------------------
// Runs the program of that file name in its own module on the page's screen
// and speaker and returns its exit code, or -1 when it has no module or
// will not start. Waits.
int web_spawn(const char* file_name);
// This module's program name, into buf (NUL-terminated, at most size bytes).
void web_program_name(char* buf, int size);
// 1 for the page's first program, 0 for a child.
int web_is_top(void);

// --- trace ---------------------------------------------------------------------------------
// One trace line, without its line end, for the page's trace sink.
void web_trace(const char* line);
}

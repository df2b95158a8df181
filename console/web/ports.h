// The web platform's ports: what the page gives a program in place of a
// terminal, an audio device, a clock and a process table. They are
// implemented in JavaScript (ports.js, linked into every program's module)
// over the page's host (web/host.js), which all the programs of a page share,
// as PC programs share the screen and the speaker. The calls marked "waits"
// suspend the program (ASYNCIFY) and return when the page has the answer.
#pragma once

extern "C" {

// --- screen out ----------------------------------------------------------------
// The page's screen is the one all programs write on. A program takes it
// (cells and cursor, the layout of screen_cells and screen_pos) when it
// starts and after a child ends, and hands it back before anything that can
// let the page draw: a wait, a key read, a launch, its end.
void web_screen_take(void* cells, void* cursor);
void web_screen_give(const void* cells, const void* cursor);

// --- keys in ---------------------------------------------------------------------
// The next PC key code 0-255 from the page's queue. Waits.
int web_key_next(void);
// When the key of the code web_key_next last gave arrived, on the page clock.
double web_key_arrival_ms(void);

// --- clock and waits -----------------------------------------------------------------
// 1 under the virtual clock.
int web_clock_virtual(void);
// Virtual milliseconds since the top program started.
double web_virtual_ms(void);
void web_virtual_advance(double duration_ms);
// Where the top program's real time began, on the page clock (the
// monotonic clock in milliseconds).
double web_origin_ms(void);
// Returns once the page clock reaches deadline_ms. Waits.
void web_sleep_until(double deadline_ms);

// --- speaker -----------------------------------------------------------------------------
// The speaker's pitch (0: silent) from at_ms on the page clock (virtual
// milliseconds under the virtual clock); keyed when the change answers a
// key, which the page then sounds with less delay.
void web_speaker(double at_ms, unsigned freq_hz, int keyed);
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

// Every way a program on a terminal ends, in one place: a normal end (exit,
// or main returning), a terminating signal, the keyboard gone, and a run
// refused. Each goes through end_program, the one ending, done once: the
// last frame, the speaker, the terminal given back as it was found, and
// what went wrong on the way said once the terminal is back.
#pragma once

#include <string>

#include "session.h"

namespace tonarello {

// Before the terminal is given back: answers to the start-up questions that
// nothing has read yet (a program ended or stopped while a tune played) are
// read away, so that they never reach the shell. Before a stop the program
// goes on afterwards, so keys read with them are kept for it (keep_keys).
void read_away_answers(session& s, bool keep_keys);

// The one ending. by_signal: ended by a signal, which silences the speaker
// even as a child; a program that ends normally leaves a sounding tone to
// the program that started it, as on a PC. True when a file could not be
// written.
bool end_program(session& s, bool by_signal);

// Registered with atexit once the console has started.
void end_at_exit();

// A terminating signal: the child is taken along, the program ends as
// above and the signal is raised again.
[[noreturn]] void end_by_signal(session& s, int sig);

// The keyboard is gone (end of input or hang-up): nothing can ever be read
// again, so the program ends rather than wait for ever.
[[noreturn]] void end_of_input(session& s);

// The run cannot go on: says why on the standard error, after the program's
// name, ends (giving back what was set up) and exits with exit_status.
[[noreturn]] void refuse(session& s, const std::string& why, int exit_status);
// Why the screens cannot be drawn on a terminal that cannot place its
// cursor (TERM=dumb), for refuse.
std::string cannot_place_cursor();

// For the crash handler: silences what would sound on after the process.
// Async-signal-safe.
void silence_for_crash();

}  // namespace tonarello

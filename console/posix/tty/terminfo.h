// Reads a terminal's description from the terminfo database, through
// ncurses' low-level library (no curses screen handling is used).
#pragma once

#include "termcaps.h"

namespace tonarello {

// Reads the terminfo entry for term (nullptr or "": none) through libtinfo.
terminal_description describe_terminal(const char* term);

}  // namespace tonarello

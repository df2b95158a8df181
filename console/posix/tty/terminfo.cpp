#include "terminfo.h"

#include <curses.h>
#include <term.h>

#include <cstdint>
#include <cstring>

// <term.h> defines every capability name as a macro; these clash with names
// used here.
#undef cursor_address
#undef erase_chars

namespace tonarello {
namespace {

// tigetstr answers (char*)-1 for a name that is not a string capability.
bool is_string(const char* s) { return s != nullptr && reinterpret_cast<std::intptr_t>(s) != -1; }

bool has_string(const char* cap) { return is_string(tigetstr(const_cast<char*>(cap))); }

}  // namespace

terminal_description describe_terminal(const char* term) {
  terminal_description d;
  if (term == nullptr || term[0] == '\0') return d;
  d.name = term;
  int error = 0;
  // With an error pointer given, setupterm prints nothing and leaves the
  // tty alone; the entry is let go at once, since only these answers count.
  if (setupterm(const_cast<char*>(term), -1, &error) != OK) return d;
  d.found = true;
  const char* cup = tigetstr(const_cast<char*>("cup"));
  d.cursor_address = is_string(cup) && std::strncmp(cup, "\x1b[", 2) == 0;
  d.back_colour_erase = tigetflag(const_cast<char*>("bce")) > 0;
  d.erase_chars = has_string("ech");
  d.scroll_region = has_string("csr");
  d.scroll_up = has_string("indn");
  const int colours = tigetnum(const_cast<char*>("colors"));
  d.max_colours = colours > 0 ? colours : -1;
  if (!has_string("setaf")) d.max_colours = -1;
  del_curterm(cur_term);
  return d;
}

}  // namespace tonarello

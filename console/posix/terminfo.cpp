#include "terminfo.h"

#include <curses.h>
#include <term.h>

#include <cstring>

// <term.h> defines every capability name as a macro; these clash with names
// used here.
#undef cursor_address
#undef erase_chars

namespace tonarello {
namespace {

bool has_string(const char* cap) {
  const char* s = tigetstr(const_cast<char*>(cap));
  return s != nullptr && s != reinterpret_cast<const char*>(-1);
}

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
  d.cursor_address = cup != nullptr && cup != reinterpret_cast<const char*>(-1) &&
                     std::strncmp(cup, "\x1b[", 2) == 0;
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

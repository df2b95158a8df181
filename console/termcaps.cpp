#include "termcaps.h"

#include <curses.h>
#include <term.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

// <term.h> defines every capability name as a macro; these clash with names
// used here.
#undef cursor_address
#undef erase_chars

namespace tonarello {
namespace {

// Families whose terminals show SGR 90-97 whatever colour count their
// entries give (xterm and screen list 8, as does the Linux console, whose
// console_codes lists 90-97). An entry of any other family with eight
// colours gets bold for the bright ones, which every colour terminal shows.
constexpr const char* bright_families[] = {
    "xterm",   "screen", "tmux",   "linux",   "rxvt",    "vte",         "gnome",
    "konsole", "putty",  "st",     "foot",    "kitty",   "alacritty",   "wezterm",
    "mintty",  "iterm",  "iTerm2", "contour", "ghostty", "ms-terminal",
};

bool in_bright_family(const std::string& name) {
  const std::string family = name.substr(0, name.find_first_of("-."));
  return std::any_of(std::begin(bright_families), std::end(bright_families),
                     [&](const char* f) { return family == f; });
}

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

terminal_caps choose_caps(const terminal_description& d) {
  terminal_caps caps;
  if (!d.found) return caps;
  caps.addressable = d.cursor_address;
  caps.bce = d.back_colour_erase;
  caps.ech = d.erase_chars;
  caps.scroll_region = d.scroll_region;
  caps.scroll_up = d.scroll_up;
  if (d.max_colours < 8)
    caps.colours = colour_support::none;
  else if (d.max_colours >= 16 || in_bright_family(d.name))
    caps.colours = colour_support::bright;
  else
    caps.colours = colour_support::bold_bright;
  return caps;
}

}  // namespace tonarello

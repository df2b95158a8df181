#include "termcaps.h"

#include <algorithm>
#include <iterator>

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

}  // namespace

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

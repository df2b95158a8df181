// What the terminal can show, as its terminfo entry describes it, and the
// choice of sequences the encoder makes from that: a plain function, so
// that it can be checked against a table of terminals. Reading the entry is
// the platform's (posix/tty/terminfo.h).
#pragma once

#include <string>
#include <tuple>

namespace tonarello {

// The capabilities of a terminfo entry that matter for drawing the screen.
struct terminal_description {
  bool found = false;              // TERM named an entry in the database
  bool cursor_address = false;     // cup, in the ECMA-48 form CSI row;col H
  bool back_colour_erase = false;  // bce
  bool erase_chars = false;        // ech
  bool scroll_region = false;      // csr
  bool scroll_up = false;          // indn
  int max_colours = -1;            // colors; -1 when the entry has none
  std::string name;                // TERM as given
};

enum class colour_support {
  none,         // text in the terminal's own colours
  bold_bright,  // eight colours; a bright foreground as bold with its low three bits
  bright,       // eight colours, and SGR 90-97 for the bright foregrounds
};

// What the encoder may rely on.
struct terminal_caps {
  bool addressable = true;    // the cursor can be placed; without it no screen can be drawn
  bool bce = true;            // erasing and scrolling fill in the pen's background
  bool ech = true;            // CSI n X erases cells
  bool scroll_region = true;  // DECSTBM
  bool scroll_up = true;      // CSI n S; without it LF at the region's bottom scrolls
  colour_support colours = colour_support::bright;
  // Every field, in order. The binding names them all: a field added
  // without being named here stops the build, so no comparison misses it.
  auto fields() const {
    const auto& [a, b, e, r, u, c] = *this;
    return std::tie(a, b, e, r, u, c);
  }
  bool operator==(const terminal_caps& o) const { return fields() == o.fields(); }
};

// Where TERM is unset or unknown the terminal is taken to behave as ECMA-48
// and xterm have it; otherwise only what the entry lists is used, with one
// exception: the bright foregrounds of SGR 90-97, which the terminals most
// people use show although their entries list eight colours.
terminal_caps choose_caps(const terminal_description& d);

}  // namespace tonarello

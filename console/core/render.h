// The encoder: turns the difference between the screen model and what the
// terminal shows into ECMA-48 bytes. Pure: it knows nothing of the terminal
// but what it is told, and returns the bytes for the caller to write in one
// go.
#pragma once

#include <string>
#include <vector>

#include "screen.h"
#include "termcaps.h"

namespace tonarello {

// What the terminal shows: its cells (valid once the encoder has drawn the
// whole model or the terminal has been cleared), its pen colours and where
// its cursor stands. Plain data, shared with a child program.
struct terminal_view {
  screen_cells cells;
  attribute pen;
  uint8_t cells_known = 0;
  uint8_t pen_known = 0;
  uint8_t cursor_known = 0;
  screen_pos cursor;
};
// Whether a view another process wrote is one the encoder could have left.
bool terminal_view_valid(const terminal_view& v);

struct render_options {
  terminal_caps caps;
  bool truecolor = false;
  int term_cols = screen_cols;
  int term_rows = screen_rows;
};

// SGR parameters that select the attribute's colours from a reset pen,
// e.g. "34;41", with default colours as 39/49; a bright foreground is
// "1;34" where the terminal shows bright colours only as bold. Empty for a
// terminal without colours.
std::string sgr_params(const attribute& attr, colour_support colours, bool truecolor);

// Clears the whole terminal in its default colours and records it as blank.
std::string encode_clear_terminal(terminal_view& view);

// Brings the terminal from view to model, leaves its cursor at target, and
// updates view to match. scrolls are the window scrolls since the last
// frame, which the encoder may replay with the terminal's scroll region when
// that costs less than repainting. The model's rows are the terminal's rows
// from the top; only as many as the terminal has are drawn. Only what
// options.caps allows is used, and nothing is ever painted in a colour
// outside the model's 80 columns.
std::string encode_frame(const screen_cells& model, screen_pos target,
                         const std::vector<scroll_op>& scrolls, terminal_view& view,
                         const render_options& options);

// Text written straight at the terminal's own cursor, for a program whose
// screen is not drawn from the model (a player run alone at a prompt).
struct stream_state {
  int col = -1;  // 0-based column of the terminal's cursor, -1 unknown
  attribute pen;
  bool pen_known = false;
};

// The same rules as the model: LF goes down one row (scrolling at the
// bottom), CR to the left edge, and the cell after column `width` is the
// first of the next row at once: the terminal's deferred wrap is never
// relied on where the column is known. plain (no terminal, or one that
// takes no escape sequences) gives the bare text, a line end as one newline.
std::string encode_stream(const char* text, size_t length, const attribute& attr,
                          stream_state& state, int width, const terminal_caps& caps, bool truecolor,
                          bool plain);

}  // namespace tonarello

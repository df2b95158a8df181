// The encoder: turns the difference between the screen model and what the
// terminal shows into ECMA-48 bytes. Pure: it knows nothing of the terminal
// but what it is told, and returns the bytes for the caller to write in one
// go.
#pragma once

#include <string>
#include <vector>

#include "screen.h"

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

struct render_options {
  bool truecolor = false;
  int term_cols = screen_cols;
  int term_rows = screen_rows;
};

// SGR parameters that select the attribute's colours, e.g. "34;41", with
// default colours as 39/49.
std::string sgr_params(const attribute& attr, bool truecolor);

// Clears the whole terminal in its default colours and records it as blank.
std::string encode_clear_terminal(terminal_view& view);

// Brings the terminal from view to model, leaves its cursor at target, and
// updates view to match. scrolls are the window scrolls since the last
// frame, which the encoder may replay with the terminal's scroll region when
// that costs less than repainting.
std::string encode_frame(const screen_cells& model, screen_pos target,
                         const std::vector<scroll_op>& scrolls, terminal_view& view,
                         const render_options& options);

}  // namespace tonarello

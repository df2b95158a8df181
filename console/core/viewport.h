// A terminal of 24 rows shows the 80x25 screen but for one row: one that
// carries nothing (blank in a single colour, not the cursor's), chosen so
// that it changes as seldom as possible. Where no such row exists the view
// follows the cursor. Pure: the choice is plain data kept with what the
// terminal shows, so that a child program draws through the same choice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render.h"
#include "screen.h"

namespace tonarello {

// The smallest terminal the screen is shown on.
constexpr int least_rows = screen_rows - 1;

struct row_choice {
  int8_t left_out = -1;  // the model row the terminal does not show, -1 none
  uint32_t frame = 0;
  uint32_t row_hash[screen_rows] = {};
  uint32_t row_changed[screen_rows] = {};  // the frame in which each row last changed
};
// Whether a choice another process wrote names a row of the screen, or none.
bool row_choice_valid(const row_choice& c);

// Updates the row history for this frame and, for a terminal of term_rows
// rows, which row is left out. Returns the row (or -1).
int choose_left_out(const screen_cells& model, screen_pos cursor, int term_rows,
                    row_choice& choice);

// The screen as the terminal shows it with left_out left out: its rows from
// the top, the cursor, and the scrolls in the terminal's rows.
void project_rows(const screen_cells& model, screen_pos cursor,
                  const std::vector<scroll_op>& scrolls, int left_out, screen_cells& shown,
                  screen_pos& shown_cursor, std::vector<scroll_op>& shown_scrolls);

// One frame: the choice, the projection and the encoding.
std::string encode_view(const screen_cells& model, screen_pos cursor,
                        const std::vector<scroll_op>& scrolls, terminal_view& view,
                        row_choice& choice, const render_options& options);

}  // namespace tonarello

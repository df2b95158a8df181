/*
 * Turns the screen model into console cell writes, sending only the rows that differ from view_,
 * the record of what the console already shows. Each drawing call asks for the window's place in
 * the screen buffer anew, since the user can scroll or resize it between calls, and does no
 * console output when that fails. draw brings view_ up to date as it writes; write_text goes past
 * view_, so a later draw does not know of its text.
 */
#include "display.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tonarello {
namespace {

// The PC's colour numbers have the console's bit order (blue 1, green 2,
// red 4, bright 8).
WORD console_attribute_of(const attribute& attr, WORD found) {
  // A default colour takes its half of the found attribute: with found 0x1F, a default fg and bg 4
  // give 15 | (4 << 4) = 0x4F.
  const WORD fg = attr.fg == colour_default ? (found & 0x0F) : attr.fg;
  const WORD bg = attr.bg == colour_default ? ((found >> 4) & 0x0F) : attr.bg;
  return static_cast<WORD>(fg | (bg << 4));
}

}  // namespace

console_display::console_display(const win_console& console, terminal_view& view, row_choice& rows)
    : console_(console), view_(view), rows_(rows) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(console_.output(), &info)) found_attribute_ = info.wAttributes;
}

WORD console_display::console_attribute(const attribute& attr) const {
  return console_attribute_of(attr, found_attribute_);
}

bool console_display::window(SMALL_RECT& area) const {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console_.output(), &info)) return false;
  area = info.srWindow;
  return true;
}

void console_display::clear() {
  encode_clear_terminal(view_);
  SMALL_RECT area;
  if (!window(area)) return;
  const DWORD width = static_cast<DWORD>(area.Right - area.Left + 1);
  DWORD done = 0;
  // Filled row by row because one long fill would run on across the buffer's full width, which can
  // exceed the window's. Both edges of the window are inclusive.
  for (SHORT row = area.Top; row <= area.Bottom; ++row) {
    const COORD at{area.Left, row};
    FillConsoleOutputCharacterW(console_.output(), L' ', width, at, &done);
    FillConsoleOutputAttribute(console_.output(), found_attribute_, width, at, &done);
  }
  SetConsoleCursorPosition(console_.output(), COORD{area.Left, area.Top});
}

void console_display::draw(const screen_memory& memory) {
  SMALL_RECT area;
  if (!window(area)) return;
  const int rows = area.Bottom - area.Top + 1;
  const int left_out = choose_left_out(memory.cells, memory.cursor, rows, rows_);
  screen_cells shown;
  screen_pos cursor;
  std::vector<scroll_op> no_scrolls;
  project_rows(memory.cells, memory.cursor, {}, left_out, shown, cursor, no_scrolls);
  const int drawn_rows = std::min(rows, screen_rows);
  CHAR_INFO line[screen_cols];
  for (int row = 0; row < drawn_rows; ++row) {
    // With cells_known at 0 no row counts as the same, so all drawn rows are written.
    bool same = view_.cells_known != 0;
    for (int col = 0; same && col < screen_cols; ++col)
      same = view_.cells.at[row][col] == shown.at[row][col];
    if (same) continue;
    for (int col = 0; col < screen_cols; ++col) {
      const cell& c = shown.at[row][col];
      line[col].Char.UnicodeChar = (c.ch >= 0x20 && c.ch < 0x7F) ? c.ch : L'?';
      line[col].Attributes = console_attribute(c.attr);
      // The record keeps the model's cell even where '?' was written, so an unprintable character
      // does not make its row differ on every draw.
      view_.cells.at[row][col] = c;
    }
    SMALL_RECT target{area.Left, static_cast<SHORT>(area.Top + row),
                      static_cast<SHORT>(area.Left + screen_cols - 1),
                      static_cast<SHORT>(area.Top + row)};
    WriteConsoleOutputW(console_.output(), line, COORD{screen_cols, 1}, COORD{0, 0}, &target);
  }
  view_.cells_known = 1;
  // A cursor below the last drawn row is left where it was, on the console and in view_ alike.
  if (cursor.row < drawn_rows) {
    SetConsoleCursorPosition(console_.output(), COORD{static_cast<SHORT>(area.Left + cursor.col),
                                                      static_cast<SHORT>(area.Top + cursor.row)});
    view_.cursor = cursor;
    view_.cursor_known = 1;
  }
}

void console_display::write_text(const char* text, size_t length, attribute attr) {
  SetConsoleTextAttribute(console_.output(), console_attribute(attr));
  console_.write_all(std::string(text, length));
  SetConsoleTextAttribute(console_.output(), found_attribute_);
}

}  // namespace tonarello

#include "screen.h"

namespace tonarello {

bool valid_attribute(const attribute& a) {
  return (a.fg <= 15 || a.fg == colour_default) && (a.bg <= 7 || a.bg == colour_default);
}

bool valid_pos(const screen_pos& p) {
  return p.col >= 0 && p.col < screen_cols && p.row >= 0 && p.row < screen_rows;
}

bool valid_cells(const screen_cells& cells) {
  for (const auto& row : cells.at)
    for (const cell& c : row)
      if (!valid_attribute(c.attr)) return false;
  return true;
}

bool screen_memory_valid(const screen_memory& m) {
  return valid_pos(m.cursor) && valid_cells(m.cells);
}

screen::screen(screen_cells& cells, screen_pos& cursor) : cells_(cells), cursor_(cursor) {
  clamp_cursor();
  attr_ = cells_.at[cursor_.row][cursor_.col].attr;
}

void screen::clamp_cursor() {
  if (cursor_.col < 0) cursor_.col = 0;
  if (cursor_.col >= screen_cols) cursor_.col = screen_cols - 1;
  if (cursor_.row < 0) cursor_.row = 0;
  if (cursor_.row >= screen_rows) cursor_.row = screen_rows - 1;
}

void screen::clrscr() {
  for (int r = top_; r <= bottom_; ++r)
    for (int c = left_; c <= right_; ++c) cells_.at[r][c] = cell{' ', attr_};
  cursor_ = {left_, top_};
  dirty_ = true;
}

void screen::window(int left, int top, int right, int bottom) {
  if (left < 1 || top < 1 || right > screen_cols || bottom > screen_rows || right < left ||
      bottom < top)
    return;
  left_ = left - 1;
  top_ = top - 1;
  right_ = right - 1;
  bottom_ = bottom - 1;
  cursor_ = {left_, top_};
  dirty_ = true;
}

void screen::gotoxy(int col, int row) {
  // Checked against the window's size before any sum, so that no argument
  // can overflow.
  if (col < 1 || row < 1 || col > right_ - left_ + 1 || row > bottom_ - top_ + 1) return;
  cursor_ = {left_ + col - 1, top_ + row - 1};
  dirty_ = true;
}

void screen::textcolor(int colour) { attr_.fg = static_cast<uint8_t>(colour & 0x0F); }

// Only the low three bits reach the screen: a background of 12 shows red.
void screen::textbackground(int colour) { attr_.bg = static_cast<uint8_t>(colour & 0x07); }

void screen::scroll_up() {
  for (int r = top_; r < bottom_; ++r)
    for (int c = left_; c <= right_; ++c) cells_.at[r][c] = cells_.at[r + 1][c];
  for (int c = left_; c <= right_; ++c) cells_.at[bottom_][c] = cell{' ', attr_};
  scrolls_.push_back(scroll_op{top_, bottom_, left_, right_, attr_});
}

void screen::newline() {
  if (cursor_.row >= bottom_) {
    scroll_up();
    cursor_.row = bottom_;
  } else {
    ++cursor_.row;
  }
}

void screen::write(const char* text, size_t length) {
  // A child may hand back a cursor outside this program's window; writing
  // resumes from the nearest cell inside it.
  if (cursor_.col < left_) cursor_.col = left_;
  if (cursor_.col > right_) cursor_.col = right_;
  if (cursor_.row < top_) cursor_.row = top_;
  if (cursor_.row > bottom_) cursor_.row = bottom_;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    switch (ch) {
      case '\n':
        newline();
        break;
      case '\r':
        cursor_.col = left_;
        break;
      case '\a':
        break;
      case '\b':
        if (cursor_.col > left_) --cursor_.col;
        break;
      default:
        cells_.at[cursor_.row][cursor_.col] = cell{ch, attr_};
        // The cursor moves on at once, as on a PC: the bottom-right cell
        // scrolls the window before anything else is written.
        if (++cursor_.col > right_) {
          cursor_.col = left_;
          newline();
        }
        break;
    }
  }
  dirty_ = true;
}

std::vector<scroll_op> screen::take_scrolls() {
  std::vector<scroll_op> out;
  out.swap(scrolls_);
  return out;
}

}  // namespace tonarello

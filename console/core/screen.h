// The 80x25 text screen as cells, and one program's view of it: its window,
// its text attribute and the rules by which text lands, wraps and scrolls.
// Pure: no terminal, no file descriptors. The cells and the cursor are held
// by reference, because a program shares them with the child it starts, as
// PC programs share video memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tonarello {

constexpr int screen_cols = 80;
constexpr int screen_rows = 25;

// A colour number meaning "the terminal's own default colour": the colours a
// program finds when nothing has set any yet.
constexpr uint8_t colour_default = 0xFF;

struct attribute {
  uint8_t fg = colour_default;  // 0-15 or colour_default
  uint8_t bg = colour_default;  // 0-7 or colour_default
  bool operator==(const attribute& o) const { return fg == o.fg && bg == o.bg; }
  bool operator!=(const attribute& o) const { return !(*this == o); }
};

struct cell {
  uint8_t ch = ' ';
  attribute attr;
  bool operator==(const cell& o) const { return ch == o.ch && attr == o.attr; }
  bool operator!=(const cell& o) const { return !(*this == o); }
};

// Plain data, so that it can live in shared memory.
struct screen_cells {
  cell at[screen_rows][screen_cols];
};

// 0-based screen position.
struct screen_pos {
  int col = 0;
  int row = 0;
  bool operator==(const screen_pos& o) const { return col == o.col && row == o.row; }
};

// One scroll of a window by one row, logged so that the terminal encoder can
// use the terminal's own scrolling instead of repainting the rows. Rows and
// columns 0-based, inclusive.
struct scroll_op {
  int top = 0;
  int bottom = 0;
  int left = 0;
  int right = 0;
  attribute fill;
};

bool valid_attribute(const attribute& a);
bool valid_pos(const screen_pos& p);
bool valid_cells(const screen_cells& cells);

// What a program draws on: the cells and the cursor. Plain data, shared
// with the child a program starts.
struct screen_memory {
  screen_cells cells;
  screen_pos cursor;
};
// Whether memory another process wrote holds only what a screen can.
bool screen_memory_valid(const screen_memory& m);

class screen {
 public:
  // A program starts with the whole screen as its window and the attribute
  // of the cell under the cursor, the colours it finds there.
  screen(screen_cells& cells, screen_pos& cursor);

  void clrscr();
  // 1-based, inclusive; a window outside the screen or reversed is ignored.
  void window(int left, int top, int right, int bottom);
  // 1-based, relative to the window; outside it is ignored.
  void gotoxy(int col, int row);
  void textcolor(int colour);
  void textbackground(int colour);
  void write(const char* text, size_t length);

  attribute current_attribute() const { return attr_; }
  // Window corners, 0-based inclusive.
  int left() const { return left_; }
  int top() const { return top_; }
  int right() const { return right_; }
  int bottom() const { return bottom_; }
  const screen_pos& cursor() const { return cursor_; }

  // Changes since the last take: the scrolls in order, and whether any cell
  // or the cursor changed at all.
  std::vector<scroll_op> take_scrolls();
  bool dirty() const { return dirty_; }
  void clear_dirty() { dirty_ = false; }

 private:
  void scroll_up();
  void newline();
  void clamp_cursor();

  screen_cells& cells_;
  screen_pos& cursor_;
  attribute attr_;
  int left_ = 0;
  int top_ = 0;
  int right_ = screen_cols - 1;
  int bottom_ = screen_rows - 1;
  std::vector<scroll_op> scrolls_;
  bool dirty_ = false;
};

}  // namespace tonarello

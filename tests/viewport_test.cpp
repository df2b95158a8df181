// A terminal one row short: which row is left out as the screens of a run
// follow one another, and what the terminal then shows, judged by the
// fixture terminal cell by cell.
#include "viewport.h"

#include <gtest/gtest.h>

#include <string>

#include "screen.h"
#include "support/lean_terminal.h"

namespace tonarello {
namespace {

// A screen drawn on a 24-row terminal through the encoder.
struct short_terminal {
  screen_cells cells;
  screen_pos cursor;
  screen scr{cells, cursor};
  terminal_view view;
  row_choice choice;
  render_options options;
  testing_support::lean_terminal term{lean()};

  static testing_support::lean_options lean() {
    testing_support::lean_options o;
    o.rows = least_rows;
    return o;
  }
  short_terminal() {
    options.term_rows = least_rows;
    term.feed(encode_clear_terminal(view));
  }
  void write(const std::string& text) { scr.write(text.data(), text.size()); }

  // Draws a frame; returns the row left out (1-based) after checking that
  // the terminal shows every other row of the model, in order, and the
  // cursor where the model has it.
  int frame() {
    term.feed(encode_view(cells, cursor, scr.take_scrolls(), view, choice, options));
    const int left_out = choice.left_out;
    EXPECT_GE(left_out, 0);
    for (int r = 0, shown = 1; r < screen_rows; ++r) {
      if (r == left_out) continue;
      for (int c = 0; c < screen_cols; ++c) {
        const testing_support::lean_cell& got = term.cell(c + 1, shown);
        const cell& want = cells.at[r][c];
        const int bg = want.attr.bg == colour_default ? -1 : want.attr.bg;
        const int fg = want.attr.fg == colour_default ? -1 : want.attr.fg;
        EXPECT_TRUE(got.ch == static_cast<char>(want.ch) && got.bg == bg &&
                    (want.ch == ' ' || got.fg == fg))
            << "model row " << r + 1 << " col " << c + 1 << " on terminal row " << shown;
        if (::testing::Test::HasFailure()) return left_out + 1;
      }
      ++shown;
    }
    EXPECT_EQ(term.cursor_col(), cursor.col + 1);
    EXPECT_EQ(term.cursor_row(), cursor.row + (cursor.row > left_out ? 0 : 1));
    return left_out + 1;
  }
};

std::string line(char ch, int width) { return std::string(static_cast<size_t>(width), ch); }

// The screens of a run in the order the menu program draws them: the row
// left out is a blank one, and stays while it is blank.
TEST(ShortTerminal, LeavesOutABlankRowAndKeepsIt) {
  short_terminal t;
  // The welcome panel on rows 5-17, the cursor under it.
  t.scr.clrscr();
  t.scr.textbackground(12);
  t.scr.textcolor(2);
  t.scr.gotoxy(1, 5);
  for (int i = 0; i < 13; ++i) t.write(line('w', 78) + "\n\r");
  const int welcome = t.frame();
  EXPECT_TRUE(welcome == 1 || welcome >= 20) << welcome;
  // The opening credit line, then the continue prompt.
  t.write(line('c', 78) + "\n\r");
  EXPECT_EQ(t.frame(), welcome);
  t.write(line('.', 78));
  EXPECT_EQ(t.frame(), welcome);
  // The menu: everything black, the menu window green below row 16.
  t.scr.textbackground(0);
  t.scr.clrscr();
  t.scr.textbackground(2);
  t.scr.textcolor(4);
  t.scr.window(1, 17, 80, 25);
  t.scr.clrscr();
  for (int i = 0; i < 8; ++i) t.write(line('m', 77) + "\n\r");
  t.write(line('m', 77));
  const int menu = t.frame();
  // A sheet with blank rows, then play mode: from here on row 16.
  t.scr.clrscr();
  t.scr.gotoxy(30, 1);
  t.write("TITLE\n\n\r" + line('s', 60) + "\n\n\r" + line('s', 50));
  t.scr.textbackground(4);
  t.scr.textcolor(9);
  t.scr.window(1, 1, 80, 15);
  t.write("Play Me A Song !!!");
  EXPECT_EQ(t.frame(), 16) << "menu " << menu;
  // Prompts enough to fill and scroll the play window, one frame each.
  for (int i = 0; i < 80; ++i) {
    t.scr.textbackground(i % 8);
    t.write("Play Me A Song !!!");
    ASSERT_EQ(t.frame(), 16) << "prompt " << i + 2;
  }
  // Back to the menu.
  t.scr.clrscr();
  t.scr.textbackground(2);
  t.scr.textcolor(4);
  t.scr.window(1, 17, 80, 25);
  t.scr.clrscr();
  t.write(line('m', 77));
  EXPECT_EQ(t.frame(), 16);
  // The exit screen writes row 16: one of its own blank rows instead,
  // and the closing credit line's scroll keeps it.
  t.scr.textbackground(12);
  t.scr.window(1, 1, 80, 25);
  t.scr.clrscr();
  t.scr.textcolor(2);
  t.scr.gotoxy(5, 3);
  t.write(line('e', 60) + "\n\n\r" + line('e', 60) + "\n\n\r");
  for (int i = 0; i < 10; ++i) t.write(line('e', 60) + "\n\r");
  for (int i = 0; i < 3; ++i) t.write("\n" + line('e', 60) + "\n\r");
  t.scr.gotoxy(1, 25);
  const int exit_row = t.frame();
  EXPECT_NE(exit_row, 16);
  t.write(line('x', 55) + "\n\r");
  EXPECT_EQ(t.frame(), exit_row);
}

// With no blank row to spare, the terminal shows 24 rows that hold the
// cursor and moves them only when the cursor leaves them.
TEST(ShortTerminal, WithoutABlankRowFollowsTheCursor) {
  short_terminal t;
  t.scr.textbackground(1);
  t.scr.textcolor(14);
  for (int r = 1; r <= 25; ++r) {
    t.scr.gotoxy(1, r);
    t.write(std::to_string(r) + line('#', 10));
  }
  t.scr.gotoxy(5, 25);
  EXPECT_EQ(t.frame(), 1);
  t.scr.gotoxy(5, 10);
  EXPECT_EQ(t.frame(), 1);
  t.scr.gotoxy(5, 1);
  EXPECT_EQ(t.frame(), 25);
  t.scr.gotoxy(5, 12);
  EXPECT_EQ(t.frame(), 25);
}

// Only a terminal of exactly 24 rows leaves a row out.
TEST(ShortTerminal, OtherHeightsLeaveNothingOut) {
  for (int rows : {23, 25, 40}) {
    screen_cells cells;
    row_choice choice;
    EXPECT_EQ(choose_left_out(cells, screen_pos{0, 0}, rows, choice), -1) << rows;
  }
}

}  // namespace
}  // namespace tonarello

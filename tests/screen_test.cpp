// The text screen's rules: where text lands, wraps and scrolls, and which
// calls change nothing.
#include "screen.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace tonarello {
namespace {

// Runs a screen over a cell grid and cursor of its own, then reads both back to see what each call
// did. Most rules are rows of a table: a case's function drives a fresh fixture, and one
// parameterised test compares the listed texts and the final cursor. The remaining tests check
// attributes directly. Cells and cursor are stored from 0 while the calls and the table count from
// 1, so the helpers convert. The screen is built from the other two members, so it must be
// declared after them.
struct fixture {
  screen_cells cells;
  screen_pos cursor;
  screen scr{cells, cursor};

  void put(const std::string& text) { scr.write(text.data(), text.size()); }
  // Reads straight along one row with no range check, so a caller that starts past column 1 must
  // also pass a length that ends within the row.
  std::string row(int r, int from_col = 1, int length = screen_cols) const {
    std::string s;
    for (int c = from_col; c < from_col + length; ++c)
      s += static_cast<char>(cells.at[r - 1][c - 1].ch);
    return s;
  }
  // Takes the column first, the reverse of row().
  attribute attr(int col, int r) const { return cells.at[r - 1][col - 1].attr; }
};

struct rule_case {
  const char* name;
  // Gets a newly built fixture, so no case sees another's text, window or cursor.
  std::function<void(fixture&)> run;
  // Expected text: {row, column, text}.
  std::vector<std::tuple<int, int, std::string>> shown;
  int cursor_col;  // 1-based screen column
  int cursor_row;
};

std::string blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

const std::vector<rule_case>& rule_cases() {
  static const std::vector<rule_case> cases = {
      {"TextAdvancesTheCursor", [](fixture& f) { f.put("AB"); }, {{1, 1, "AB "}}, 3, 1},
      {"LineFeedKeepsTheColumn",
       [](fixture& f) { f.put("AB\nC"); },
       {{1, 1, "AB "}, {2, 1, "  C"}},
       4,
       2},
      {"CarriageReturnGoesToTheWindowsLeft",
       [](fixture& f) {
         f.scr.window(5, 3, 20, 10);
         f.put("xy\rZ");
       },
       {{3, 5, "Zy"}},
       6,
       3},
      {"WrapsMidWordPastTheRightColumn",
       [](fixture& f) {
         f.scr.gotoxy(79, 1);
         f.put("XYZ");
       },
       {{1, 79, "XY"}, {2, 1, "Z "}},
       2,
       2},
      {"TextEndingInTheLastColumnMovesTheCursorOnAtOnce",
       [](fixture& f) {
         // Y fills column 80 and the cursor goes to row 2 at once, so the line feed reaches row 3.
         // A wrap held back until the next character would end on row 2.
         f.scr.gotoxy(79, 1);
         f.put("XY\n\r");
       },
       {{1, 79, "XY"}, {2, 1, blanks(80)}},
       1,
       3},
      {"BottomRightCellScrollsAtOnce",
       [](fixture& f) {
         f.put("top");
         f.scr.window(1, 1, 80, 3);
         f.scr.gotoxy(80, 3);
         f.put("Q");
       },
       {{1, 1, blanks(80)}, {2, 80, "Q"}, {3, 1, blanks(80)}},
       1,
       3},
      {"LineFeedOnTheBottomRowScrolls",
       [](fixture& f) {
         f.scr.window(1, 1, 80, 2);
         f.put("one\n\rtwo\n\r");
       },
       {{1, 1, "two"}, {2, 1, blanks(80)}},
       1,
       2},
      {"ScrollStaysInsideTheWindow",
       [](fixture& f) {
         f.put("above");
         f.scr.window(11, 10, 20, 12);
         // The window is 10 by 3, so 30 characters fill it and scroll it once, losing the first
         // ten digits. X then opens the blank bottom row.
         f.put("0123456789abcdefghij0123456789X");
       },
       {{1, 1, "above"},
        {9, 11, blanks(10)},
        {10, 1, blanks(10) + "abcdefghij" + blanks(10)},
        {11, 11, "0123456789"},
        {12, 11, "X         "}},
       12,
       12},
      {"WindowOutsideTheScreenIsIgnored",
       [](fixture& f) {
         // Each window below breaks one edge only. The A landing at column 3, row 2 shows that a
         // refused call leaves the cursor alone too.
         f.scr.gotoxy(3, 2);
         f.scr.window(0, 1, 80, 25);
         f.scr.window(1, 1, 81, 25);
         f.scr.window(1, 0, 80, 25);
         f.scr.window(1, 1, 80, 26);
         f.put("A");
       },
       {{2, 3, "A"}},
       4,
       2},
      {"ReversedWindowIsIgnored",
       [](fixture& f) {
         f.scr.window(10, 5, 9, 8);
         f.scr.window(1, 8, 80, 7);
         f.put("A");
       },
       {{1, 1, "A"}},
       2,
       1},
      {"GotoxyOutsideTheWindowIsIgnored",
       [](fixture& f) {
         // Ten columns by five rows: (2, 2) is screen column 6, row 6, and the next three calls
         // each miss the window by one.
         f.scr.window(5, 5, 14, 9);
         f.scr.gotoxy(2, 2);
         f.scr.gotoxy(11, 1);
         f.scr.gotoxy(1, 6);
         f.scr.gotoxy(0, 1);
         f.put("A");
       },
       {{6, 6, "A"}},
       7,
       6},
      {"GotoxyWithExtremeArgumentsIsIgnored",
       [](fixture& f) {
         f.scr.window(2, 3, 80, 25);
         // The window starts at column 2, so adding its offset to INT_MAX would overflow an int.
         f.scr.gotoxy(INT_MAX, 1);
         f.scr.gotoxy(1, INT_MAX);
         f.scr.gotoxy(INT_MIN, INT_MIN);
         f.put("A");
       },
       {{3, 2, "A"}},
       3,
       3},
      {"GotoxyIsRelativeToTheWindow",
       [](fixture& f) {
         f.scr.window(5, 5, 14, 9);
         f.scr.gotoxy(10, 5);
         f.put("Z");
       },
       // The window's last cell: the window scrolls at once.
       {{8, 14, "Z"}, {9, 5, blanks(10)}},
       5,
       9},
  };
  return cases;
}

class ScreenRules : public ::testing::TestWithParam<rule_case> {};

TEST_P(ScreenRules, TextLandsWhereThePcPutsIt) {
  fixture f;
  GetParam().run(f);
  // Each text's own length sets how many cells are compared, so blanks in it prove those cells
  // empty.
  for (const auto& [row, col, text] : GetParam().shown)
    EXPECT_EQ(f.row(row, col, static_cast<int>(text.size())), text)
        << "row " << row << " col " << col;
  EXPECT_EQ(f.cursor.col + 1, GetParam().cursor_col);
  EXPECT_EQ(f.cursor.row + 1, GetParam().cursor_row);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenRules, ::testing::ValuesIn(rule_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenColours, BackgroundKeepsOnlyItsLowThreeBitsAndActsOnLaterTextOnly) {
  fixture f;
  f.put("a");
  f.scr.textcolor(9);
  // 12 is binary 1100, whose low three bits give 4.
  f.scr.textbackground(12);
  f.put("b");
  EXPECT_EQ(f.attr(1, 1), attribute{});
  EXPECT_EQ(f.attr(2, 1), (attribute{9, 4}));
  f.scr.textcolor(31);  // only 0-15 exist
  f.put("c");
  EXPECT_EQ(f.attr(3, 1).fg, 15);
}

TEST(ScreenColours, ClearAndScrollUseTheCurrentAttribute) {
  fixture f;
  f.scr.textbackground(2);
  f.scr.window(1, 17, 80, 25);
  f.scr.clrscr();
  EXPECT_EQ(f.attr(1, 17).bg, 2);
  EXPECT_EQ(f.attr(80, 25).bg, 2);
  EXPECT_EQ(f.attr(80, 16).bg, colour_default);
  EXPECT_EQ(f.cursor.col, 0);
  EXPECT_EQ(f.cursor.row, 16);
  f.scr.textbackground(4);
  // Window row 9 is screen row 25, so the line feed scrolls: the old bottom row moves to 24 with
  // background 2, and the new one takes 4.
  f.scr.gotoxy(1, 9);
  f.put("\n");
  EXPECT_EQ(f.attr(40, 25).bg, 4);
  EXPECT_EQ(f.attr(40, 24).bg, 2);
  ASSERT_EQ(f.scr.take_scrolls().size(), 1u);
}

TEST(ScreenStart, TakesTheAttributeOfTheCellUnderTheCursor) {
  screen_cells cells;
  // Must be set before the screen is built, since the constructor picks up its attribute from this
  // cell.
  cells.at[17][0].attr = attribute{2, 4};
  screen_pos cursor{0, 17};
  screen child(cells, cursor);
  EXPECT_EQ(child.current_attribute(), (attribute{2, 4}));
  EXPECT_EQ(child.left(), 0);
  EXPECT_EQ(child.right(), screen_cols - 1);
  EXPECT_EQ(child.bottom(), screen_rows - 1);
}

}  // namespace
}  // namespace tonarello

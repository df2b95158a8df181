// The encoder, judged by a real terminal emulator: whatever the model holds,
// the bytes must make libvterm show exactly that, cell by cell, and must do
// it with few bytes.
#include "render.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <random>
#include <string>

#include "screen.h"
#include "support/pty_session.h"

namespace tonarello {
namespace {

class emulator {
 public:
  emulator(int rows = screen_rows, int cols = screen_cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~emulator() { vterm_free(vt_); }
  void feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  cell at(int row, int col) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    cell out;
    out.ch = c.chars[0] ? static_cast<uint8_t>(c.chars[0]) : ' ';
    out.attr.fg = colour(c.fg, true);
    out.attr.bg = colour(c.bg, false);
    return out;
  }
  screen_pos cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return {p.col, p.row};
  }

 private:
  static uint8_t colour(const VTermColor& c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return colour_default;
    return static_cast<uint8_t>(testing_support::pc_from_ansi(c.indexed.idx));
  }
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
};

// A blank cell shows no foreground: only its background can be seen.
bool same_look(const cell& a, const cell& b) {
  if (a.ch != b.ch || a.attr.bg != b.attr.bg) return false;
  return a.ch == ' ' || a.attr.fg == b.attr.fg;
}

void expect_shown(const emulator& e, const screen_cells& model, screen_pos cursor) {
  for (int r = 0; r < screen_rows; ++r)
    for (int c = 0; c < screen_cols; ++c) {
      const cell shown = e.at(r, c);
      const cell& want = model.at[r][c];
      ASSERT_TRUE(same_look(shown, want))
          << "row " << r + 1 << " col " << c + 1 << ": shown '" << shown.ch << "' "
          << int(shown.attr.fg) << "/" << int(shown.attr.bg) << ", model '" << want.ch << "' "
          << int(want.attr.fg) << "/" << int(want.attr.bg);
    }
  EXPECT_EQ(e.cursor().col, cursor.col);
  EXPECT_EQ(e.cursor().row, cursor.row);
}

TEST(Encoder, AnySequenceOfScreenChangesIsShownExactly) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    screen_cells cells;
    screen_pos cursor;
    screen scr(cells, cursor);
    terminal_view view;
    emulator term;
    term.feed(encode_clear_terminal(view));
    for (int frame = 0; frame < 30; ++frame) {
      const int ops = static_cast<int>(rng() % 12);
      for (int i = 0; i < ops; ++i) {
        switch (rng() % 7) {
          case 0: {
            const int l = 1 + static_cast<int>(rng() % 80), t = 1 + static_cast<int>(rng() % 25);
            scr.window(l, t, l + static_cast<int>(rng() % 81), t + static_cast<int>(rng() % 26));
            break;
          }
          case 1:
            scr.window(1, 1 + static_cast<int>(rng() % 10), 80, 15 + static_cast<int>(rng() % 11));
            break;
          case 2:
            scr.gotoxy(1 + static_cast<int>(rng() % 80), 1 + static_cast<int>(rng() % 25));
            break;
          case 3:
            scr.textcolor(static_cast<int>(rng() % 16));
            break;
          case 4:
            scr.textbackground(static_cast<int>(rng() % 16));
            break;
          case 5:
            if (rng() % 4 == 0) scr.clrscr();
            break;
          default: {
            std::string text;
            const int n = static_cast<int>(rng() % 200);
            for (int k = 0; k < n; ++k) {
              const unsigned pick = rng() % 40;
              text += pick == 0 ? '\n' : pick == 1 ? '\r' : static_cast<char>('!' + rng() % 90);
            }
            scr.write(text.data(), text.size());
          }
        }
      }
      const auto scrolls = scr.take_scrolls();
      term.feed(encode_frame(cells, cursor, scrolls, view, render_options{}));
      expect_shown(term, cells, cursor);
      if (HasFatalFailure()) return;
    }
  }
}

struct play_window {
  screen_cells cells;
  screen_pos cursor;
  screen scr{cells, cursor};
  terminal_view view;
  emulator term;
  play_window() {
    term.feed(encode_clear_terminal(view));
    scr.textbackground(2);
    scr.window(1, 17, 80, 25);
    scr.clrscr();
    scr.write("menu", 4);
    scr.window(1, 1, 80, 15);
    scr.textbackground(4);
    scr.textcolor(9);
    for (int i = 0; i < 66; ++i) scr.write("Play Me A Song !!!", 18);
    frame();
  }
  std::string frame() {
    const auto scrolls = scr.take_scrolls();
    const std::string bytes = encode_frame(cells, cursor, scrolls, view, render_options{});
    term.feed(bytes);
    return bytes;
  }
};

TEST(Encoder, ScrollingTheFullWidthWindowUsesTheScrollRegion) {
  play_window p;
  p.scr.write("Play Me A Song !!!", 18);  // the 67th prompt scrolls the window
  const std::string bytes = p.frame();
  expect_shown(p.term, p.cells, p.cursor);
  EXPECT_NE(bytes.find("\x1b[1;15r"), std::string::npos);
  // Far less than repainting 15 rows of 80 cells.
  EXPECT_LT(bytes.size(), 200u) << bytes.size();
}

TEST(Encoder, OnlyChangedCellsAreWritten) {
  play_window p;
  const std::string none = p.frame();
  EXPECT_EQ(none, "");
  p.scr.gotoxy(40, 10);
  p.scr.write("x", 1);
  const std::string one = p.frame();
  expect_shown(p.term, p.cells, p.cursor);
  EXPECT_LE(one.size(), 20u) << one;
}

TEST(Encoder, ColoursFollowTheAnsiOrderOrTheExactCgaPalette) {
  const attribute brown_on_blue{6, 1};
  EXPECT_EQ(sgr_params(brown_on_blue, false), "33;44");
  EXPECT_EQ(sgr_params(attribute{9, 4}, false), "94;41");
  EXPECT_EQ(sgr_params(brown_on_blue, true), "38;2;170;85;0;48;2;0;0;170");
  EXPECT_EQ(sgr_params(attribute{}, false), "39;49");
}

TEST(Encoder, ASmallerTerminalGetsOnlyWhatFits) {
  screen_cells cells;
  for (auto& row : cells.at)
    for (auto& c : row) c = cell{'#', attribute{2, 4}};
  terminal_view view;
  emulator term(24, 60);
  render_options small;
  small.term_cols = 60;
  small.term_rows = 24;
  term.feed(encode_clear_terminal(view));
  term.feed(encode_frame(cells, screen_pos{0, 0}, {}, view, small));
  EXPECT_EQ(term.at(23, 59).ch, '#');
  EXPECT_EQ(term.at(0, 0).ch, '#');
}

// Text at the terminal's own cursor, judged by the emulator: the PC rule
// (on to the next row at once after the last column) must hold even though
// the terminal itself would defer the wrap.
struct stream_case {
  const char* name;
  int start_col;  // 1-based; 0: unknown to the program
  int start_row;
  std::string text;
  int want_col;
  int want_row;
  int text_row;  // where the text's first character ends up
};

class EncoderStream : public ::testing::TestWithParam<stream_case> {};

TEST_P(EncoderStream, LandsWhereThePcWould) {
  const stream_case& c = GetParam();
  emulator term;
  term.feed("\x1b[" + std::to_string(c.start_row) + ";" +
            std::to_string(c.start_col ? c.start_col : 1) + "H");
  stream_state state;
  state.col = c.start_col ? c.start_col - 1 : -1;
  term.feed(encode_stream(c.text.data(), c.text.size(), attribute{2, 4}, state, 80, false, true));
  EXPECT_EQ(term.cursor().col + 1, c.want_col);
  EXPECT_EQ(term.cursor().row + 1, c.want_row);
  EXPECT_EQ(term.at(c.text_row - 1, (c.start_col ? c.start_col : 1) - 1).ch,
            static_cast<uint8_t>(c.text[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderStream,
    ::testing::Values(stream_case{"OneRow", 1, 5, "ab\n\r", 1, 6, 5},
                      stream_case{"EndsInTheLastColumn", 71, 5, "0123456789\n\r", 1, 7, 5},
                      stream_case{"WrapsMidText", 75, 5, "0123456789\n\r", 1, 7, 5},
                      stream_case{"LineEndOnTheBottomRowScrolls", 1, 25, "ab\n\r", 1, 25, 24},
                      stream_case{"WrapOnTheBottomRowScrolls", 79, 25, "abc\n\r", 1, 25, 23}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncoderStream, WithoutATerminalTheTextIsPlain) {
  stream_state state;
  const std::string text = "  credit  \n\r";
  EXPECT_EQ(encode_stream(text.data(), text.size(), attribute{2, 4}, state, 80, false, false),
            "  credit  \n");
}

}  // namespace
}  // namespace tonarello

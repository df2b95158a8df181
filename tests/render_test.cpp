// The encoder, judged by a real terminal emulator: whatever the model holds,
// the bytes must make libvterm show exactly that, cell by cell, and must do
// it with few bytes.
#include "render.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <random>
#include <string>

#include "screen.h"
#include "support/lean_terminal.h"
#include "support/pty_session.h"

namespace tonarello {
namespace {

// One libvterm terminal, fed raw bytes and read back in the model's own terms, so a test can
// compare cell with cell. It owns vt_, while screen_ belongs to vt_ and goes away with it.
class emulator {
 public:
  emulator(int rows = screen_rows, int cols = screen_cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // The argument 1 asks for a hard reset, which puts the cells, pen and cursor into a defined
    // state before the first byte is fed.
    vterm_screen_reset(screen_, 1);
  }
  ~emulator() { vterm_free(vt_); }
  void feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  // Takes the row first, counted from 0. libvterm leaves chars[0] at 0 in a cell that was never
  // written or was erased. Such a cell is read as a space, so an erase and a written blank compare
  // as equal.
  cell at(int row, int col) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    cell out;
    out.ch = c.chars[0] ? static_cast<uint8_t>(c.chars[0]) : ' ';
    out.attr.fg = colour(c.fg, true);
    out.attr.bg = colour(c.bg, false);
    return out;
  }
  // Returns the column first, the reverse of the argument order of at(). Both numbers count from
  // 0.
  screen_pos cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return {p.col, p.row};
  }

 private:
  // The default colour has to be asked for before the index is read, and libvterm has separate
  // tests for foreground and background, hence the flag. Any other colour is read as a palette
  // index in ANSI order and turned into PC order: SGR 94 is ANSI index 12, which is PC colour 9. A
  // 24-bit colour would be misread here, so the bytes fed must use palette codes.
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

// The first wrong cell ends the comparison, since ASSERT returns from this function. It returns
// from this function only, so a caller that loops has to check HasFatalFailure() itself. The
// cursor checks are EXPECTs and let the test go on.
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

// A frame's worth of random console calls: windows of every shape, text with
// line ends that wraps and scrolls, colours, clears.
void random_changes(screen& scr, std::mt19937& rng) {
  // From 0 to 11 calls. With 0 the frame has no new changes, which the encoder must also handle.
  const int ops = static_cast<int>(rng() % 12);
  for (int i = 0; i < ops; ++i) {
    switch (rng() % 7) {
      case 0: {
        // The left edge is 1 to 80 and the top 1 to 25, but the right edge may come out as high as
        // 160 and the bottom as 50, so windows reaching past column 80 and row 25 are tried too.
        const int l = 1 + static_cast<int>(rng() % 80);
        const int t = 1 + static_cast<int>(rng() % 25);
        scr.window(l, t, l + static_cast<int>(rng() % 81), t + static_cast<int>(rng() % 26));
        break;
      }
      // Full-width windows, with the top at 1 to 10 and the bottom at 15 to 25. Case 0 seldom
      // gives the full width, and that is the shape the scroll region serves.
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
        // Drawn again so that only about one call in 28 clears. Frequent clears would wipe out the
        // contents that later frames have to build on.
        if (rng() % 4 == 0) scr.clrscr();
        break;
      default: {
        std::string text;
        // Up to 199 characters, enough to wrap even in an 80-column window. About one in 40 is a
        // line feed and one in 40 a carriage return, given separately because they move the cursor
        // separately. The rest run from '!' to 'z', so a blank in the model never comes from this
        // text.
        const int n = static_cast<int>(rng() % 200);
        for (int k = 0; k < n; ++k) {
          const unsigned pick = rng() % 40;
          text += pick == 0 ? '\n' : pick == 1 ? '\r' : static_cast<char>('!' + rng() % 90);
        }
        scr.write(text.data(), text.size());
      }
    }
  }
}

TEST(Encoder, AnySequenceOfScreenChangesIsShownExactly) {
  // A fixed seed, so that a failing frame comes back when the same build is run again. The
  // generator lives outside the loop, which gives every round different changes.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    screen_cells cells;
    screen_pos cursor;
    screen scr(cells, cursor);
    // The encoder's record of what the terminal shows. It is paired with one terminal for the
    // whole round: encoded bytes must be fed in order and none dropped, or later frames would be
    // worked out against the wrong contents.
    terminal_view view;
    emulator term;
    // Comes before any frame, so that the view and the terminal start from the same known state.
    term.feed(encode_clear_terminal(view));
    for (int frame = 0; frame < 30; ++frame) {
      random_changes(scr, rng);
      const auto scrolls = scr.take_scrolls();
      term.feed(encode_frame(cells, cursor, scrolls, view, render_options{}));
      expect_shown(term, cells, cursor);
      // The ASSERT in expect_shown left only that function. Without this return, one wrong cell
      // would be reported again in the frames that follow.
      if (HasFatalFailure()) return;
    }
  }
}

// A screen in mid-play, already shown on the terminal: a menu in rows 17 to 25 and a play window
// above it, filled to just short of scrolling. The member order matters, because scr is built on
// cells and cursor, which must exist first.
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
    // 66 prompts of 18 characters make 1188, and the window holds 15 times 80, or 1200. Fourteen
    // rows are full and the fifteenth has 68 characters, leaving 12 free cells, so nothing has
    // scrolled yet.
    for (int i = 0; i < 66; ++i) scr.write("Play Me A Song !!!", 18);
    frame();
  }
  // Encodes the changes since the last frame, feeds them to term and returns them. Feeding them
  // here keeps view and term in step, so a test may look at the bytes without passing them on.
  std::string frame() {
    const auto scrolls = scr.take_scrolls();
    std::string bytes = encode_frame(cells, cursor, scrolls, view, render_options{});
    term.feed(bytes);
    return bytes;
  }
};

TEST(Encoder, ScrollingTheFullWidthWindowUsesTheScrollRegion) {
  play_window p;
  // Its first 12 characters fill the bottom row and the other 6 need a new one.
  p.scr.write("Play Me A Song !!!", 18);  // the 67th prompt scrolls the window
  const std::string bytes = p.frame();
  expect_shown(p.term, p.cells, p.cursor);
  // Sets the scroll margins to rows 1 to 15, which leaves the menu below in place.
  EXPECT_NE(bytes.find("\x1b[1;15r"), std::string::npos);
  // Far less than repainting 15 rows of 80 cells.
  EXPECT_LT(bytes.size(), 200u) << bytes.size();
}

TEST(Encoder, OnlyChangedCellsAreWritten) {
  play_window p;
  // The constructor has already sent everything, so a second frame must give no bytes at all, not
  // even a cursor move.
  const std::string none = p.frame();
  EXPECT_EQ(none, "");
  p.scr.gotoxy(40, 10);
  // Replaces the 'y' of a prompt. A cursor move such as ESC[10;40H takes 8 bytes, a colour change
  // such as ESC[94;41m another 8 and the letter 1, so 17 fit within the limit of 20.
  p.scr.write("x", 1);
  const std::string one = p.frame();
  expect_shown(p.term, p.cells, p.cursor);
  EXPECT_LE(one.size(), 20u) << one;
}

TEST(Encoder, ColoursFollowTheAnsiOrderOrTheExactCgaPalette) {
  // PC colours have blue as bit 1 and red as bit 4, and ANSI has them the other way round. Brown,
  // 6, is red and green, so it becomes ANSI 3 and code 33; blue, 1, becomes ANSI 4 and background
  // 44. In the exact palette brown is the odd one out, with its green at 85 and not 170.
  const attribute brown_on_blue{6, 1};
  const colour_support bright = colour_support::bright;
  EXPECT_EQ(sgr_params(brown_on_blue, bright, false), "33;44");
  EXPECT_EQ(sgr_params(attribute{9, 4}, bright, false), "94;41");
  EXPECT_EQ(sgr_params(brown_on_blue, bright, true), "38;2;170;85;0;48;2;0;0;170");
  EXPECT_EQ(sgr_params(attribute{}, bright, false), "39;49");
  // Where bright colours show only as bold; and without colours at all.
  EXPECT_EQ(sgr_params(attribute{9, 4}, colour_support::bold_bright, false), "1;34;41");
  // The string carries nothing that ends an earlier bold, so going from colour 9 to colour 1 takes
  // more than these parameters.
  EXPECT_EQ(sgr_params(attribute{1, 4}, colour_support::bold_bright, false), "34;41");
  EXPECT_EQ(sgr_params(attribute{9, 4}, colour_support::none, false), "");
}

TEST(Encoder, ASmallerTerminalGetsOnlyWhatFits) {
  screen_cells cells;
  // The cells are filled directly, with no screen object, so there are no scrolls to pass and the
  // list below is empty.
  for (auto& row : cells.at)
    for (auto& c : row) c = cell{'#', attribute{2, 4}};
  terminal_view view;
  emulator term(24, 60);
  render_options small;
  small.term_cols = 60;
  small.term_rows = 24;
  term.feed(encode_clear_terminal(view));
  term.feed(encode_frame(cells, screen_pos{0, 0}, {}, view, small));
  // Row 24, column 60: the last cell this terminal has.
  EXPECT_EQ(term.at(23, 59).ch, '#');
  EXPECT_EQ(term.at(0, 0).ch, '#');
}

// Text at the terminal's own cursor, judged by the emulator: the PC rule
// (on to the next row at once after the last column) must hold even though
// the terminal itself would defer the wrap.
struct stream_case {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores, as GoogleTest demands.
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
  // The state counts columns from 0 and the cases from 1, so 71 becomes 70. An unknown column is
  // passed as -1, while the terminal itself is put in column 1.
  state.col = c.start_col ? c.start_col - 1 : -1;
  term.feed(encode_stream(c.text.data(), c.text.size(), attribute{2, 4}, state, 80, terminal_caps{},
                          false, false));
  EXPECT_EQ(term.cursor().col + 1, c.want_col);
  EXPECT_EQ(term.cursor().row + 1, c.want_row);
  // Finding the first character on its expected row shows how often the screen scrolled, which the
  // cursor cannot tell once it is on the bottom row.
  EXPECT_EQ(term.at(c.text_row - 1, (c.start_col ? c.start_col : 1) - 1).ch,
            static_cast<uint8_t>(c.text[0]));
}

// In EndsInTheLastColumn ten characters fill columns 71 to 80 of row 5. The PC moves to row 6 at
// once and the line feed then goes to row 7; a terminal left to defer its wrap would stop at row
// 6. In WrapOnTheBottomRowScrolls the wrap after "ab" scrolls once and the line feed after "c"
// again, so the 'a' from row 25 ends up on row 23.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderStream,
    ::testing::Values(stream_case{"OneRow", 1, 5, "ab\n\r", 1, 6, 5},
                      stream_case{"EndsInTheLastColumn", 71, 5, "0123456789\n\r", 1, 7, 5},
                      stream_case{"WrapsMidText", 75, 5, "0123456789\n\r", 1, 7, 5},
                      stream_case{"LineEndOnTheBottomRowScrolls", 1, 25, "ab\n\r", 1, 25, 24},
                      stream_case{"WrapOnTheBottomRowScrolls", 79, 25, "abc\n\r", 1, 25, 23}),
    [](const auto& info) { return std::string(info.param.name); });

// With the last argument true there are no colour codes despite the attribute, and the line end
// "\n\r" comes out as a single "\n". The blanks around the word are kept.
TEST(EncoderStream, WithoutATerminalTheTextIsPlain) {
  stream_state state;
  const std::string text = "  credit  \n\r";
  EXPECT_EQ(encode_stream(text.data(), text.size(), attribute{2, 4}, state, 80, terminal_caps{},
                          false, true),
            "  credit  \n");
}

// --- Terminals that lack something ------------------------------------------------

// The terminals as their descriptions leave them: the encoder may use only
// what each has, and the fixture terminal, set up to lack the same, must
// show every cell of the model. Where something is lacking the fixture
// fills with the default colours or ignores the sequence, so that any
// reliance on it shows as a wrong cell.
struct kind_case {
  const char* name;
  terminal_caps caps;
  int rows;
  int cols;
};

// Starts from a default terminal_caps, so any field not named here keeps its default.
terminal_caps caps_of(bool bce, bool ech, bool scroll_region, bool scroll_up,
                      colour_support colours) {
  terminal_caps c;
  c.bce = bce;
  c.ech = ech;
  c.scroll_region = scroll_region;
  c.scroll_up = scroll_up;
  c.colours = colours;
  return c;
}

const kind_case kKinds[] = {
    {"Xterm", caps_of(true, true, true, true, colour_support::bright), 25, 80},
    {"ScreenWithoutBce", caps_of(false, false, true, true, colour_support::bright), 25, 80},
    {"EraseWithoutBce", caps_of(false, true, true, true, colour_support::bright), 25, 80},
    {"LinuxWithoutSu", caps_of(true, true, true, false, colour_support::bright), 25, 80},
    {"NoScrollRegion", caps_of(true, true, false, false, colour_support::bright), 25, 80},
    {"BrightAsBold", caps_of(true, true, true, true, colour_support::bold_bright), 25, 80},
    {"NoColours", caps_of(false, false, true, false, colour_support::none), 25, 80},
    {"Wider", caps_of(true, true, true, true, colour_support::bright), 30, 120},
    {"WiderWithoutSu", caps_of(true, true, true, false, colour_support::bright), 40, 120},
};

// GoogleTest finds this by argument type, so it must stay in the namespace of kind_case. Without
// it the parameter would be printed as raw bytes.
void PrintTo(const kind_case& k, std::ostream* out) { *out << k.name; }

class EncoderKinds : public ::testing::TestWithParam<kind_case> {};

// Like same_look, but for the fixture's cells, where -1 stands for the default colour. A terminal
// without colours must show -1 everywhere, whatever the model holds. With bold_bright the full
// number is still wanted, so bold with code 34 has to count as 9.
bool looks_like(const testing_support::lean_cell& shown, const cell& want, colour_support colours) {
  const auto colour = [&](uint8_t c) {
    return colours == colour_support::none || c == colour_default ? -1 : int{c};
  };
  if (shown.ch != static_cast<char>(want.ch) || shown.bg != colour(want.attr.bg)) return false;
  return want.ch == ' ' || shown.fg == colour(want.attr.fg);
}

// A sequence the terminal lacks, or one it was not meant to get.
bool forbidden(const std::string& seq, const terminal_caps& caps) {
  // The sequence must not be empty. It is expected as words parted by spaces and ending in the
  // final byte, such as "CSI 1 34 41 m".
  const char final_byte = seq.back();
  if (seq.rfind("CSI", 0) != 0) return false;
  if (!caps.scroll_up && (final_byte == 'S' || final_byte == 'T')) return true;
  if (!caps.ech && final_byte == 'X') return true;
  if (!caps.scroll_region && final_byte == 'r') return true;
  if (final_byte == 'm' && caps.colours != colour_support::bright) {
    // The spaces on both sides make the number match as a whole parameter, not as part of a longer
    // one.
    for (int p = 90; p <= 97; ++p)
      if (seq.find(" " + std::to_string(p) + " ") != std::string::npos) return true;
  }
  // Without colours only a plain reset may be sent.
  if (final_byte == 'm' && caps.colours == colour_support::none && seq != "CSI 0 m") return true;
  return false;
}

TEST_P(EncoderKinds, ShowTheModelWithOnlyWhatTheTerminalHas) {
  const kind_case& k = GetParam();
  std::mt19937 rng(777);
  render_options options;
  options.caps = k.caps;
  options.term_rows = k.rows;
  options.term_cols = k.cols;
  for (int round = 0; round < 10; ++round) {
    screen_cells cells;
    screen_pos cursor;
    screen scr(cells, cursor);
    terminal_view view;
    // The fixture gets the size and three of the capabilities. The scroll region and the colours
    // are not set here, so reliance on those is caught by forbidden() below.
    testing_support::lean_options lean;
    lean.rows = k.rows;
    lean.cols = k.cols;
    lean.bce = k.caps.bce;
    lean.ech = k.caps.ech;
    lean.scroll_up = k.caps.scroll_up;
    testing_support::lean_terminal term(lean);
    term.feed(encode_clear_terminal(view));
    for (int frame = 0; frame < 30; ++frame) {
      random_changes(scr, rng);
      // Often the play window's own scroll, so that every way of scrolling
      // is taken.
      if (rng() % 3 == 0) {
        scr.window(1, 1, 80, 15);
        scr.textbackground(static_cast<int>(rng() % 8));
        for (int i = 0; i < 1 + static_cast<int>(rng() % 3); ++i) scr.write("\n", 1);
      }
      const auto scrolls = scr.take_scrolls();
      term.feed(encode_frame(cells, cursor, scrolls, view, options));
      // The fixture takes the column first and counts from 1, the model takes the row first and
      // counts from 0.
      for (int r = 0; r < screen_rows; ++r)
        for (int c = 0; c < screen_cols; ++c)
          ASSERT_TRUE(looks_like(term.cell(c + 1, r + 1), cells.at[r][c], k.caps.colours))
              << "round " << round << " frame " << frame << " row " << r + 1 << " col " << c + 1
              << ": shown '" << term.cell(c + 1, r + 1).ch << "' " << term.cell(c + 1, r + 1).fg
              << "/" << term.cell(c + 1, r + 1).bg << ", model '" << cells.at[r][c].ch << "' "
              << int(cells.at[r][c].attr.fg) << "/" << int(cells.at[r][c].attr.bg);
      ASSERT_EQ(term.cursor_col(), cursor.col + 1);
      ASSERT_EQ(term.cursor_row(), cursor.row + 1);
    }
    for (const std::string& seq : term.sequences()) ASSERT_FALSE(forbidden(seq, k.caps)) << seq;
    // Outside the screen nothing is ever written or coloured.
    for (int r = 1; r <= k.rows; ++r)
      for (int c = 1; c <= k.cols; ++c)
        if (r > screen_rows || c > screen_cols) {
          ASSERT_FALSE(term.touched(c, r)) << c << "," << r;
        }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EncoderKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// The play window's scroll must still be a scroll where the terminal lacks
// SU, not a repaint of its fifteen rows.
TEST(EncoderKinds, ScrollWithoutSuIsALineFeedAtTheBottomMargin) {
  render_options options;
  // The other capabilities stay at their defaults, so only SU is taken away.
  options.caps.scroll_up = false;
  screen_cells cells;
  screen_pos cursor;
  screen scr(cells, cursor);
  terminal_view view;
  scr.window(1, 1, 80, 15);
  scr.textbackground(4);
  for (int i = 0; i < 66; ++i) scr.write("Play Me A Song !!!", 18);
  std::string bytes = encode_clear_terminal(view);
  // These bytes are not checked. Encoding them brings view up to date, so that the next frame
  // holds only what the 67th prompt changed.
  bytes += encode_frame(cells, cursor, scr.take_scrolls(), view, options);
  scr.write("Play Me A Song !!!", 18);
  const std::string scroll = encode_frame(cells, cursor, scr.take_scrolls(), view, options);
  // The order matters. Setting the margins sends the cursor home, so the move to row 15 has to
  // follow; only on the bottom margin does the line feed scroll the region, and the margins are
  // then given back to the whole screen.
  EXPECT_NE(scroll.find("\x1b[1;15r\x1b[15H\n\x1b[r"), std::string::npos) << scroll;
  EXPECT_LT(scroll.size(), 200u);
}

}  // namespace
}  // namespace tonarello

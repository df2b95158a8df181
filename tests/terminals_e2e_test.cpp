// The menu program's whole road (welcome panel, continue prompt, menu, a
// sheet with play mode's window filled and scrolled, the menu again, the
// exit screen with the closing credit line's scroll) on the terminals people
// open: one row short, GNU screen without back-colour erase, the Linux
// console without SU, a window larger than the screen. Each is held against
// the same road in an 80x25 xterm, which the menu tests check cell by cell.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/lean_terminal.h"
#include "support/pty_session.h"

namespace {

using testing_support::env_list;
using testing_support::lean_options;
using testing_support::lean_terminal;
using testing_support::pty_session;

struct seen_cell {
  std::string ch;
  int fg = -1;
  int bg = -1;
};

// What a terminal shows at one point of the road.
struct snapshot {
  std::string step;
  std::vector<std::vector<seen_cell>> rows;
  int cursor_col = 0;
  int cursor_row = 0;
};

// A blank shows no foreground.
bool same_look(const seen_cell& a, const seen_cell& b) {
  return a.ch == b.ch && a.bg == b.bg && (a.ch == " " || a.fg == b.fg);
}

bool blank_in_one_colour(const std::vector<seen_cell>& row) {
  return std::all_of(row.begin(), row.end(),
                     [&](const seen_cell& c) { return c.ch == " " && c.bg == row[0].bg; });
}

std::string text_of(const std::vector<seen_cell>& row) {
  std::string s;
  for (const seen_cell& c : row) s += c.ch;
  return s;
}

snapshot from_pty(const pty_session& s, const std::string& step, int rows, int cols) {
  snapshot out;
  out.step = step;
  for (int r = 1; r <= rows; ++r) {
    std::vector<seen_cell> row;
    for (int c = 1; c <= cols; ++c) {
      const auto cell = s.cell(c, r);
      row.push_back({cell.ch, cell.fg, cell.bg});
    }
    out.rows.push_back(row);
  }
  out.cursor_col = s.cursor_col();
  out.cursor_row = s.cursor_row();
  return out;
}

snapshot from_lean(const lean_terminal& t, const std::string& step, int rows, int cols) {
  snapshot out;
  out.step = step;
  for (int r = 1; r <= rows; ++r) {
    std::vector<seen_cell> row;
    for (int c = 1; c <= cols; ++c) {
      const auto& cell = t.cell(c, r);
      row.push_back({std::string(1, cell.ch), cell.fg, cell.bg});
    }
    out.rows.push_back(row);
  }
  out.cursor_col = t.cursor_col();
  out.cursor_row = t.cursor_row();
  return out;
}

// The box of columns 1-80 of rows 1-25 (or as many as there are) must be
// the same, cell by cell, and the cursor too.
::testing::AssertionResult same_screen(const snapshot& want, const snapshot& got) {
  for (size_t r = 0; r < want.rows.size() && r < got.rows.size(); ++r)
    for (size_t c = 0; c < 80; ++c)
      if (!same_look(want.rows[r][c], got.rows[r][c]))
        return ::testing::AssertionFailure()
               << want.step << ": row " << r + 1 << " col " << c + 1 << " want '"
               << want.rows[r][c].ch << "' " << want.rows[r][c].fg << "/" << want.rows[r][c].bg
               << ", seen '" << got.rows[r][c].ch << "' " << got.rows[r][c].fg << "/"
               << got.rows[r][c].bg << "\n  want [" << text_of(want.rows[r]) << "]\n  seen ["
               << text_of(got.rows[r]) << "]";
  if (want.cursor_col != got.cursor_col || want.cursor_row != got.cursor_row)
    return ::testing::AssertionFailure()
           << want.step << ": cursor want " << want.cursor_col << "," << want.cursor_row << " seen "
           << got.cursor_col << "," << got.cursor_row;
  return ::testing::AssertionSuccess();
}

struct road_options {
  std::string term = "xterm-256color";
  int rows = 25;
  int cols = 80;
  // A fixture terminal fed the same bytes, when given.
  std::unique_ptr<lean_options> lean;
};

struct road_result {
  std::vector<snapshot> pty;   // as libvterm shows it
  std::vector<snapshot> lean;  // as the fixture terminal shows it
  std::string output;
  std::vector<std::string> sequences;
  std::unique_ptr<lean_terminal> fixture;
  bool ended_zero = false;
};

// Keys of the road, each followed by a look at the screen. The continue
// prompt takes the x; 70 note keys fill the play window and scroll it.
struct road_step {
  const char* name;
  std::string keys;
  bool ends;
};

std::vector<road_step> road_steps() {
  std::string notes;
  for (int i = 0; i < 70; ++i) notes += "qwertyuiop"[i % 10];
  return {{"ContinuePrompt", "", false},  {"Menu", "x", false},         {"Sheet", "1", false},
          {"PlayScrolled", notes, false}, {"MenuAgain", "\x1b", false}, {"Exit", "\x1b", true}};
}

road_result run_road(const road_options& o) {
  road_result result;
  const env_list env = {
      {"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}, {"TERM", o.term}};
  pty_session s(PROGRAM_DIR "/tonarela", env, o.rows, o.cols);
  if (o.lean) result.fixture = std::make_unique<lean_terminal>(*o.lean);
  size_t fed = 0;
  for (int tries = 0; tries < 50 && s.output().empty(); ++tries) s.settle();
  for (const road_step& step : road_steps()) {
    if (!step.keys.empty()) {
      s.send(step.keys);
      if (step.keys.back() == '\x1b') usleep(100000);
    }
    if (step.ends)
      s.wait_exit(10000);
    else
      s.settle();
    result.pty.push_back(from_pty(s, step.name, o.rows, o.cols));
    if (result.fixture) {
      result.fixture->feed(s.output().substr(fed));
      fed = s.output().size();
      result.lean.push_back(from_lean(*result.fixture, step.name, o.rows, o.cols));
    }
  }
  result.output = s.output();
  result.ended_zero = s.exited() && WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0;
  if (result.fixture) result.sequences = result.fixture->sequences();
  return result;
}

const road_result& reference() {
  static const road_result r = run_road(road_options{});
  return r;
}

// --- One row short ---------------------------------------------------------------

// The terminal shows the 80x25 screen but for one blank row: row 16 through
// the menu and play mode, one of their own blank rows on the welcome panel
// and the exit screen.
TEST(ShortTerminalRoad, ShowsAllButOneBlankRow) {
  road_options o;
  o.rows = 24;
  const road_result got = run_road(o);
  const road_result& want = reference();
  ASSERT_TRUE(want.ended_zero);
  EXPECT_TRUE(got.ended_zero);
  ASSERT_EQ(got.pty.size(), want.pty.size());
  for (size_t i = 0; i < want.pty.size(); ++i) {
    const snapshot& full = want.pty[i];
    // The rows whose removal gives what the short terminal shows (several,
    // where rows next to each other are alike).
    std::set<int> explaining;
    for (int r = 0; r < 25; ++r) {
      snapshot cut = full;
      cut.rows.erase(cut.rows.begin() + r);
      if (cut.cursor_row > r + 1) --cut.cursor_row;
      if (same_screen(cut, got.pty[i])) explaining.insert(r + 1);
    }
    ASSERT_FALSE(explaining.empty()) << full.step << ": no row of the full screen explains it";
    for (int row : explaining) {
      EXPECT_TRUE(blank_in_one_colour(full.rows[row - 1])) << full.step << " row " << row;
      EXPECT_NE(row, full.cursor_row) << full.step;
    }
    const std::string step = full.step;
    if (step == "Menu" || step == "Sheet" || step == "PlayScrolled" || step == "MenuAgain") {
      EXPECT_EQ(explaining.count(16), 1u) << step;
    }
  }
}

// A window made one row shorter, and then taller again, in the menu: each
// time the screen is drawn again whole, without the blank row 16 and then
// with it.
TEST(ShortTerminalRoad, ResizingRedrawsCleanly) {
  const env_list env = {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}};
  pty_session s(PROGRAM_DIR "/tonarela", env);
  for (int tries = 0; tries < 50 && s.output().empty(); ++tries) s.settle();
  s.settle();
  s.send("x");
  ASSERT_TRUE(s.settle());
  const snapshot& menu = reference().pty[1];
  ASSERT_EQ(menu.step, "Menu");
  snapshot without_16 = menu;
  without_16.rows.erase(without_16.rows.begin() + 15);
  --without_16.cursor_row;
  for (int round = 0; round < 2; ++round) {
    s.resize(24, 80);
    ASSERT_TRUE(s.settle());
    EXPECT_TRUE(same_screen(without_16, from_pty(s, "Menu at 80x24", 24, 80)));
    s.resize(25, 80);
    ASSERT_TRUE(s.settle());
    EXPECT_TRUE(same_screen(menu, from_pty(s, "Menu at 80x25 again", 25, 80)));
  }
}

// Smaller still: the notice, and the shell's prompt on a line of its own
// after the program has ended.
TEST(ShortTerminalRoad, SmallerSaysWhatIsNeededAndEndsOnAFreshLine) {
  const env_list env = {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}};
  pty_session s(PROGRAM_DIR "/tonarela", env, 20, 60);
  for (int tries = 0; tries < 50 && s.output().empty(); ++tries) s.settle();
  s.settle();
  std::string shown;
  for (int r = 1; r <= 4; ++r) shown += s.row_text(r);
  EXPECT_NE(shown.find("80x24"), std::string::npos) << shown;
  EXPECT_NE(shown.find("60x20"), std::string::npos) << shown;
  EXPECT_NE(shown.find("goes on running underneath"), std::string::npos) << shown;
  s.send("x");
  s.settle();
  s.send("\x1b");
  ASSERT_TRUE(s.wait_exit(10000));
  EXPECT_EQ(s.cursor_col(), 1);
  EXPECT_EQ(s.row_text(s.cursor_row()), std::string(60, ' '));
}

// --- Terminals that lack something --------------------------------------------------

struct lacking_case {
  const char* name;
  const char* term;
  bool bce;
  bool scroll_up;
};

void PrintTo(const lacking_case& c, std::ostream* out) { *out << c.name; }

class LackingTerminalRoad : public ::testing::TestWithParam<lacking_case> {};

TEST_P(LackingTerminalRoad, ShowsEveryScreenExactly) {
  const lacking_case& c = GetParam();
  road_options o;
  o.term = c.term;
  o.lean = std::make_unique<lean_options>();
  o.lean->bce = c.bce;
  o.lean->scroll_up = c.scroll_up;
  const road_result got = run_road(o);
  EXPECT_TRUE(got.ended_zero);
  const road_result& want = reference();
  ASSERT_EQ(got.lean.size(), want.pty.size());
  for (size_t i = 0; i < want.pty.size(); ++i) EXPECT_TRUE(same_screen(want.pty[i], got.lean[i]));
}

INSTANTIATE_TEST_SUITE_P(Terminals, LackingTerminalRoad,
                         ::testing::Values(lacking_case{"ScreenWithoutBce", "screen", false, true},
                                           lacking_case{"LinuxWithoutSu", "linux", true, false},
                                           lacking_case{"Tmux", "tmux-256color", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under TERM=linux only sequences the Linux console documents
// (console_codes(4)) may go out.
bool linux_console_has(const std::string& seq) {
  std::istringstream words(seq);
  std::string intro;
  words >> intro;
  std::vector<std::string> rest;
  for (std::string w; words >> w;) rest.push_back(w);
  if (intro == "ESC") {
    static const std::set<std::string> escapes = {"c", "D", "E", "H", "M", "Z", "7",
                                                  "8", "%", "#", "(", ")", ">", "="};
    return rest.size() == 1 && escapes.count(rest[0]) > 0;
  }
  if (rest.empty()) return false;
  const std::string final_byte = rest.back();
  rest.pop_back();
  if (!rest.empty() && rest[0] == "?") {
    rest.erase(rest.begin());
    static const std::set<std::string> modes = {"1", "3", "5", "6", "7", "8", "9", "25", "1000"};
    for (const std::string& m : rest)
      if (!modes.count(m)) return false;
    return final_byte == "h" || final_byte == "l";
  }
  static const std::string finals = "@ABCDEFGHJKLMPXacdefghlmnqrsu`";
  if (final_byte.size() != 1 || finals.find(final_byte) == std::string::npos) return false;
  for (const std::string& p : rest)
    if (p.find_first_not_of("0123456789") != std::string::npos) return false;
  if (final_byte == "m") {
    for (const std::string& p : rest) {
      const int n = std::stoi(p);
      const bool listed = n == 0 || n == 1 || n == 2 || n == 4 || n == 5 || n == 7 ||
                          (n >= 10 && n <= 12) || (n >= 21 && n <= 25) || n == 27 ||
                          (n >= 30 && n <= 49) || (n >= 90 && n <= 97) || (n >= 100 && n <= 107);
      if (!listed) return false;
    }
  }
  return true;
}

TEST(LinuxConsoleRoad, SendsOnlySequencesTheConsoleHas) {
  road_options o;
  o.term = "linux";
  o.lean = std::make_unique<lean_options>();
  o.lean->scroll_up = false;
  const road_result got = run_road(o);
  ASSERT_FALSE(got.sequences.empty());
  for (const std::string& seq : got.sequences) EXPECT_TRUE(linux_console_has(seq)) << seq;
  // The check itself tells the console's sequences from others.
  EXPECT_TRUE(linux_console_has("CSI 1 15 r") && linux_console_has("CSI 0 94 41 m") &&
              !linux_console_has("CSI 1 S") && !linux_console_has("CSI ? 1036 h") &&
              !linux_console_has("CSI 38 5 196 58 m"));
}

// --- Larger than the screen ----------------------------------------------------------

// At 120x40 the screen stands at the top-left and nothing outside it is ever
// written or coloured, not even by the closing scroll.
TEST(LargeTerminalRoad, LeavesTheOutsideUntouched) {
  road_options o;
  o.rows = 40;
  o.cols = 120;
  o.lean = std::make_unique<lean_options>();
  o.lean->rows = 40;
  o.lean->cols = 120;
  const road_result got = run_road(o);
  EXPECT_TRUE(got.ended_zero);
  const road_result& want = reference();
  ASSERT_EQ(got.pty.size(), want.pty.size());
  for (size_t i = 0; i < want.pty.size(); ++i) {
    EXPECT_TRUE(same_screen(want.pty[i], got.pty[i]));
    EXPECT_TRUE(same_screen(want.pty[i], got.lean[i]));
    for (int r = 1; r <= 40; ++r)
      for (int c = 1; c <= 120; ++c) {
        if (r <= 25 && c <= 80) continue;
        const seen_cell& cell = got.pty[i].rows[r - 1][c - 1];
        ASSERT_TRUE(cell.ch == " " && cell.bg == -1) << got.pty[i].step << " " << c << "," << r;
      }
  }
  for (int r = 1; r <= 40; ++r)
    for (int c = 1; c <= 120; ++c)
      if (r > 25 || c > 80) {
        ASSERT_FALSE(got.fixture->touched(c, r)) << c << "," << r;
      }
}

// --- A terminal that cannot place its cursor ------------------------------------------

// TERM=dumb: the menu program says so in one line and ends with status 1;
// a player writes its credit line as plain text. Neither sends a single
// escape sequence.
TEST(DumbTerminal, MenuSaysSoAndPlayersWritePlainText) {
  const env_list env = {
      {"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}, {"TERM", "dumb"}};
  {
    pty_session s(PROGRAM_DIR "/tonarela", env);
    ASSERT_TRUE(s.wait_exit(10000));
    EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 1) << s.exit_status();
    EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << s.output();
    const std::string& out = s.output();
    EXPECT_NE(out.find("TERM=dumb"), std::string::npos) << out;
    // One notice, broken between words into lines of the terminal's 80
    // columns, from the line the shell left the cursor on.
    std::istringstream lines(out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      EXPECT_FALSE(line.empty()) << out;
      EXPECT_LE(line.size(), 80u) << line;
      EXPECT_NE(line.back(), ' ') << line;
    }
    EXPECT_EQ(count, 2) << out;
    EXPECT_EQ(out.back(), '\n') << out;
  }
  for (const char* player : {"/opentune", "/exittune"}) {
    pty_session s(std::string(PROGRAM_DIR) + player, env);
    ASSERT_TRUE(s.wait_exit(10000)) << player;
    EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0) << player;
    EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << player << ": " << s.output();
    EXPECT_NE(s.output().find("Programming by Quennelsworth"), std::string::npos)
        << player << ": " << s.output();
  }
}

}  // namespace

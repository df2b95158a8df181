// The tune players run alone at a prompt, seen through a pseudo-terminal with
// libvterm as the terminal: where the credit line lands and in which
// colours, where the cursor is left for the next prompt, what scrolls, and
// that the tty is left as it was found with the user's keys still queued.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/pty_session.h"

namespace {

using testing_support::pty_session;

constexpr int kRows = 25;
constexpr int kCols = 80;
constexpr int kCreditFg = 2;  // green
constexpr int kCreditBg = 4;  // background 12 shows as red
const std::string kCursorQuery = "\x1b[6n";

struct Player {
  const char* program;
  std::string credit;  // the characters of the line, without its line end
};

const Player kOpening = {
    "opentune", "    Adaptation,Arrangement,Programming by Quennelsworth" + std::string(23, ' ')};
const Player kClosing = {"exittune", "Adaptation,Arrangement,and Programming by Quennelsworth"};

// Names the player in test output instead of printing a pointer.
void PrintTo(const Player* player, std::ostream* out) { *out << player->program; }

std::string program_path(const Player& player) {
  return std::string(PROGRAM_DIR) + "/" + player.program;
}

// What a PC text screen shows after the same writes: characters advance the
// cursor and move on past the right edge to the next row at once; LF goes
// down a row, CR to the left edge; leaving the bottom row scrolls the screen
// up and brings in a blank row in the colours being written.
class PcScreen {
 public:
  struct Cell {
    char ch = ' ';
    int fg = -1;
    int bg = -1;
  };

  void put(int col, int row, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) at(col + static_cast<int>(i), row).ch = text[i];
  }
  void move(int col, int row) {
    col_ = col;
    row_ = row;
  }
  void write(const std::string& text, int fg, int bg) {
    for (const char ch : text) {
      if (ch == '\n') {
        down(fg, bg);
      } else if (ch == '\r') {
        col_ = 1;
      } else {
        at(col_, row_) = Cell{ch, fg, bg};
        if (++col_ > kCols) {
          col_ = 1;
          down(fg, bg);
        }
      }
    }
  }
  const Cell& cell(int col, int row) const { return cells_[row - 1][col - 1]; }
  int row() const { return row_; }

 private:
  Cell& at(int col, int row) { return cells_[row - 1][col - 1]; }
  void down(int fg, int bg) {
    if (++row_ <= kRows) return;
    row_ = kRows;
    for (int r = 0; r + 1 < kRows; ++r) cells_[r] = cells_[r + 1];
    cells_[kRows - 1].fill(Cell{' ', fg, bg});
  }

  std::array<std::array<Cell, kCols>, kRows> cells_{};
  int col_ = 1;
  int row_ = 1;
};

std::string shell_line(int row) {
  std::ostringstream text;
  text << "shell line " << row << " (left by the shell)";
  return text.str();
}

// A shell's screen: a line of text on every row, then the cursor put where
// the player is to start.
std::string shell_prefill(int start_col, int start_row) {
  std::ostringstream bytes;
  for (int row = 1; row <= kRows; ++row) bytes << "\x1b[" << row << ";1H" << shell_line(row);
  bytes << "\x1b[" << start_row << ";" << start_col << "H";
  return bytes.str();
}

PcScreen shell_screen(int start_col, int start_row) {
  PcScreen screen;
  for (int row = 1; row <= kRows; ++row) screen.put(1, row, shell_line(row));
  screen.move(start_col, start_row);
  return screen;
}

// Every cell's character and colours against the model; the first few
// differences by position, and the rows they are on as both show them.
::testing::AssertionResult same_screen(const PcScreen& expected, const pty_session& shown) {
  std::ostringstream faults;
  int count = 0;
  std::vector<int> rows;
  for (int row = 1; row <= kRows; ++row) {
    for (int col = 1; col <= kCols; ++col) {
      const PcScreen::Cell& want = expected.cell(col, row);
      const testing_support::shown_cell seen = shown.cell(col, row);
      if (seen.ch == std::string(1, want.ch) && seen.fg == want.fg && seen.bg == want.bg) continue;
      if (rows.empty() || rows.back() != row) rows.push_back(row);
      if (++count > 6) continue;
      faults << "\n  at " << col << "," << row << ": expected '" << want.ch << "' " << want.fg
             << " on " << want.bg << ", seen '" << seen.ch << "' " << seen.fg << " on " << seen.bg;
    }
  }
  if (count == 0) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << count << " cells differ:" << faults.str();
  for (size_t i = 0; i < rows.size() && i < 4; ++i) {
    std::string want;
    for (int col = 1; col <= kCols; ++col) want += expected.cell(col, rows[i]).ch;
    failure << "\n  row " << rows[i] << " expected [" << want << "]\n  row " << rows[i]
            << " seen     [" << shown.row_text(rows[i]) << "]";
  }
  return failure;
}

::testing::AssertionResult same_modes(const struct termios& expected, const struct termios& seen) {
  if (expected.c_lflag == seen.c_lflag && expected.c_iflag == seen.c_iflag &&
      expected.c_oflag == seen.c_oflag && expected.c_cflag == seen.c_cflag)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << std::hex << "lflag " << expected.c_lflag << " / " << seen.c_lflag << ", iflag "
         << expected.c_iflag << " / " << seen.c_iflag << ", oflag " << expected.c_oflag << " / "
         << seen.c_oflag << ", cflag " << expected.c_cflag << " / " << seen.c_cflag
         << " (expected / seen)";
}

// Control bytes as \xNN, for failure messages.
std::string visible(const std::string& bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    if (std::isprint(byte)) {
      out += ch;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

// What the player wrote before its first visible character: it may only ask
// where the cursor is and choose colours (SGR sequences, ESC [ ... m).
::testing::AssertionResult only_query_and_colours_before(const std::string& output,
                                                         const std::string& credit) {
  // The line's first characters come out in one piece, before any wrap.
  const size_t first = output.find(credit.substr(0, 12));
  if (first == std::string::npos) return ::testing::AssertionFailure() << "no credit line";
  const std::string before = output.substr(0, first);
  if (before.rfind(kCursorQuery, 0) != 0)
    return ::testing::AssertionFailure() << "the output does not begin with the cursor query";
  size_t i = kCursorQuery.size();
  while (i < before.size()) {
    if (before.compare(i, 2, "\x1b[") != 0) break;
    size_t j = i + 2;
    while (j < before.size() &&
           (std::isdigit(static_cast<unsigned char>(before[j])) || before[j] == ';'))
      ++j;
    if (j == before.size() || before[j] != 'm') break;
    i = j + 1;
  }
  if (i == before.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "written before the credit line: " << visible(before.substr(i));
}

struct Placement {
  const Player* player;
  int start_col;
  int start_row;
  // Told on their own, not only by the model: where the line's first
  // character ends up once the line end has done its scrolling, and the row
  // the cursor is left at the start of.
  int credit_row_after;
  int cursor_row_after;
};

void PrintTo(const Placement& p, std::ostream* out) {
  *out << p.player->program << " from " << p.start_col << "," << p.start_row;
}

class CreditLine : public ::testing::TestWithParam<Placement> {};

TEST_P(CreditLine, LandsAtTheCursorInItsColoursAndLeavesTheTtyAsFound) {
  const Placement& p = GetParam();
  const struct termios found = testing_support::fresh_pty_modes();
  pty_session s(program_path(*p.player),
                {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}}, kRows, kCols,
                shell_prefill(p.start_col, p.start_row));
  ASSERT_TRUE(s.wait_exit());
  ASSERT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0)
      << "status " << s.exit_status();

  PcScreen expected = shell_screen(p.start_col, p.start_row);
  expected.write(p.player->credit + "\n\r", kCreditFg, kCreditBg);
  ASSERT_EQ(expected.row(), p.cursor_row_after) << "the model disagrees with the table";
  EXPECT_TRUE(same_screen(expected, s));
  EXPECT_EQ(s.text(p.start_col, p.credit_row_after, 10), p.player->credit.substr(0, 10));
  EXPECT_EQ(s.cursor_col(), 1);
  EXPECT_EQ(s.cursor_row(), p.cursor_row_after);

  EXPECT_TRUE(only_query_and_colours_before(s.output(), p.player->credit));
  struct termios after = {};
  ASSERT_EQ(tcgetattr(s.master_fd(), &after), 0);
  EXPECT_TRUE(same_modes(found, after));
}

const Placement kPlacements[] = {
    // One row, the cursor at the start of the next.
    {&kOpening, 1, 10, 10, 11},
    {&kClosing, 1, 10, 10, 11},
    // The last column not reached: still one row.
    {&kOpening, 2, 10, 10, 11},
    {&kClosing, 25, 10, 10, 11},
    // The last character in column 80 moves the cursor on to the next row
    // at once; the line end then moves it down once more.
    {&kOpening, 3, 10, 10, 12},
    {&kClosing, 26, 10, 10, 12},
    // Characters go on at column 1 of the next row.
    {&kOpening, 10, 10, 10, 12},
    {&kClosing, 40, 10, 10, 12},
    // On the bottom row the line end scrolls the whole screen up one row.
    {&kOpening, 1, 25, 24, 25},
    {&kClosing, 1, 25, 24, 25},
    // There a wrap scrolls too: twice in all.
    {&kOpening, 3, 25, 23, 25},
    {&kClosing, 26, 25, 23, 25},
};

INSTANTIATE_TEST_SUITE_P(PlayersTerminal, CreditLine, ::testing::ValuesIn(kPlacements),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                           return std::string(info.param.player->program) + "_from_" +
                                  std::to_string(info.param.start_col) + "_" +
                                  std::to_string(info.param.start_row);
                         });

// Reads what waits in the tty's input queue through a slave descriptor of
// our own; the queue is canonical again by then, so only whole lines show.
std::string queued_input(int master_fd) {
  const char* name = ptsname(master_fd);
  if (!name) return "<no slave name>";
  const int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave < 0) return std::string("<cannot open ") + name + ">";
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(slave, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(slave);
  return text;
}

class TuneInProgress : public ::testing::TestWithParam<const Player*> {};

// In real time, a moment into the tune: keys typed then are neither echoed
// nor read, the line editing the shell relies on stays on, and the screen is
// untouched. A player stopped by SIGTERM gives the tty back as it was found
// and the keys are still there for the shell.
TEST_P(TuneInProgress, KeysAreNotEchoedNorTakenAndTheTtyComesBackOnSigterm) {
  const Player& player = *GetParam();
  const struct termios found = testing_support::fresh_pty_modes();
  pty_session s(program_path(player), {{"TONARELLO_AUDIO", "none"}}, kRows, kCols,
                shell_prefill(1, 12));
  // Answers the cursor query and lets the tune get going.
  ASSERT_TRUE(s.settle(100, 3000));
  s.send("ls -l\r");
  ASSERT_TRUE(s.settle(150, 3000));
  ASSERT_FALSE(s.exited()) << "the tune is over already";

  struct termios during = {};
  ASSERT_EQ(tcgetattr(s.master_fd(), &during), 0);
  EXPECT_EQ(during.c_lflag & ECHO, 0u) << "typed keys would show over the screen";
  EXPECT_NE(during.c_lflag & ICANON, 0u) << "line editing was taken from the shell's keys";
  EXPECT_EQ(s.output(), kCursorQuery) << "written while the tune plays";
  EXPECT_TRUE(same_screen(shell_screen(1, 12), s));
  EXPECT_EQ(s.cursor_col(), 1);
  EXPECT_EQ(s.cursor_row(), 12);

  ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
  ASSERT_TRUE(s.wait_exit(3000));
  ASSERT_TRUE(WIFSIGNALED(s.exit_status())) << "status " << s.exit_status();
  EXPECT_EQ(WTERMSIG(s.exit_status()), SIGTERM);
  struct termios after = {};
  ASSERT_EQ(tcgetattr(s.master_fd(), &after), 0);
  EXPECT_TRUE(same_modes(found, after));
  EXPECT_EQ(queued_input(s.master_fd()), "ls -l\n");
  EXPECT_EQ(s.text(1, 12, 10), shell_line(12).substr(0, 10)) << "the credit line was written";
}

INSTANTIATE_TEST_SUITE_P(PlayersTerminal, TuneInProgress, ::testing::Values(&kOpening, &kClosing),
                         [](const ::testing::TestParamInfo<const Player*>& info) {
                           return std::string(info.param->program);
                         });

struct TypeAhead {
  const Player* player;
  const char* keys;  // typed at the shell while the command before ran
  const char* left;  // what the shell then reads
};

void PrintTo(const TypeAhead& t, std::ostream* out) {
  *out << t.player->program << " after " << visible(t.keys);
}

class TypedAhead : public ::testing::TestWithParam<TypeAhead> {};

// Keys typed before the player started are the shell's: they stay queued, in
// order, and no question is put to the terminal whose answer could be taken
// for them or mixed in with them. The credit line then starts where the
// terminal shows the echo has left the cursor.
TEST_P(TypedAhead, StaysForTheShellAndNoQuestionIsAsked) {
  const TypeAhead& t = GetParam();
  const struct termios found = testing_support::fresh_pty_modes();
  testing_support::terminal_traits traits;
  traits.typeahead = t.keys;
  pty_session s(program_path(*t.player),
                {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}}, kRows, kCols,
                shell_prefill(1, 10), "", {}, false, traits);
  const int col = s.cursor_col();
  const int row = s.cursor_row();
  ASSERT_TRUE(s.wait_exit());
  ASSERT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  EXPECT_EQ(s.output().find(kCursorQuery), std::string::npos) << "asked where the cursor is";
  EXPECT_EQ(s.text(col, row, 20), t.player->credit.substr(0, 20));
  EXPECT_EQ(s.unread_input(), t.left);
  struct termios after = {};
  ASSERT_EQ(tcgetattr(s.master_fd(), &after), 0);
  EXPECT_TRUE(same_modes(found, after));
}

INSTANTIATE_TEST_SUITE_P(PlayersTerminal, TypedAhead,
                         ::testing::Values(TypeAhead{&kOpening, "abc", "abc"},
                                           TypeAhead{&kClosing, "abc", "abc"},
                                           TypeAhead{&kOpening, "ls\rcd /", "ls\ncd /"}),
                         [](const ::testing::TestParamInfo<TypeAhead>& info) {
                           return std::string(info.param.player->program) + "_" +
                                  std::to_string(info.index);
                         });

struct LateAnswer {
  int delay_ms;
  // Where the cursor is left: with the answer in time the line end at
  // column 80 moves it down twice, as on the PC; without, once, as the
  // terminal wraps by itself.
  int cursor_row_after;
};

void PrintTo(const LateAnswer& a, std::ostream* out) { *out << a.delay_ms << " ms late"; }

class AnswerComingLate : public ::testing::TestWithParam<LateAnswer> {};

// The closing credit line from column 26 ends exactly at column 80, the one
// place where knowing the cursor's column matters. An answer within the
// second is used; a later one is still read away before the shell gets the
// terminal back.
TEST_P(AnswerComingLate, IsUsedInTimeAndNeverLeftForTheShell) {
  const LateAnswer& a = GetParam();
  testing_support::terminal_traits traits;
  traits.reply_delay_ms = a.delay_ms;
  pty_session s(program_path(kClosing),
                {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}}, kRows, kCols,
                shell_prefill(26, 10), "", {}, false, traits);
  ASSERT_TRUE(s.wait_exit(5000));
  ASSERT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  EXPECT_EQ(s.text(26, 10, 20), kClosing.credit.substr(0, 20));
  EXPECT_EQ(s.cursor_col(), 1);
  EXPECT_EQ(s.cursor_row(), a.cursor_row_after);
  // A held-back answer reaches the tty only once it is due, even after the
  // program has ended.
  ASSERT_TRUE(s.settle(50, 3000));
  EXPECT_EQ(s.unread_input(), "") << "an answer was left for the shell";
}

INSTANTIATE_TEST_SUITE_P(PlayersTerminal, AnswerComingLate,
                         ::testing::Values(LateAnswer{100, 12}, LateAnswer{600, 12},
                                           LateAnswer{1300, 11}),
                         [](const ::testing::TestParamInfo<LateAnswer>& info) {
                           return std::to_string(info.param.delay_ms) + "ms";
                         });

// Ended at once by Ctrl-C, a player still waits for an answer that is due
// until two seconds after its question, and reads it away: on the real
// clock, where the end comes long before.
TEST(PlayersTerminal, EndedByCtrlCItStillReadsAwayAnAnswerDueWithinTwoSeconds) {
  testing_support::terminal_traits traits;
  traits.reply_delay_ms = 1500;
  pty_session s(program_path(kOpening), {{"TONARELLO_CLOCK", "real"}, {"TONARELLO_AUDIO", "none"}},
                kRows, kCols, shell_prefill(1, 10), "", {}, false, traits);
  s.pump_for(300);
  ASSERT_FALSE(s.exited());
  s.type("\x03");
  ASSERT_TRUE(s.wait_exit(4000));
  EXPECT_TRUE(WIFSIGNALED(s.exit_status()) && WTERMSIG(s.exit_status()) == SIGINT);
  ASSERT_TRUE(s.settle(50, 3000));
  EXPECT_EQ(s.unread_input(), "") << "an answer was left for the shell";
}

}  // namespace

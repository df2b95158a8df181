// Notices to the user: broken between words for the terminal's width, in
// its default colours, on lines of their own.
#include "notice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/pty_session.h"

namespace {

using testing_support::pty_session;
using tonarello::wrap_words;

struct wrap_case {
  const char* name;
  std::string text;
  int width;
  std::string want;
};

void PrintTo(const wrap_case& c, std::ostream* out) { *out << c.name; }

class NoticeWrap : public ::testing::TestWithParam<wrap_case> {};

TEST_P(NoticeWrap, BreaksBetweenWords) {
  const wrap_case& c = GetParam();
  EXPECT_EQ(wrap_words(c.text, c.width, "|"), c.want);
}

const wrap_case kWrapCases[] = {
    {"fits", "one two three", 13, "one two three"},
    {"breaks_before_the_word_that_does_not_fit", "one two three", 12, "one two|three"},
    {"a_size_stays_whole", "at least 80x24 (this one is 60x20).", 20,
     "at least 80x24 (this|one is 60x20)."},
    {"blanks_at_the_break_are_dropped", "one   two", 4, "one|two"},
    {"own_line_ends_kept", "first line.\nsecond", 80, "first line.|second"},
    {"crlf_line_ends_too", "first\r\nsecond", 80, "first|second"},
    {"a_final_line_end_kept", "a notice.\n", 80, "a notice.|"},
    {"blank_line_kept", "a\n\nb", 80, "a||b"},
    {"a_word_wider_than_the_line_is_cut", "see /a/very/long/path now", 6,
     "see|/a/ver|y/long|/path|now"},
    {"utf8_counts_characters", "\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9", 7,
     "\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9"},
    {"utf8_cut_between_characters", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9|\xc3\xa9"},
    {"no_width_keeps_the_lines", "one two\nthree", 0, "one two|three"},
    {"empty", "", 80, ""},
};

INSTANTIATE_TEST_SUITE_P(Notices, NoticeWrap, ::testing::ValuesIn(kWrapCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The words the terminal shows on rows first..last, row by row: a word cut
// by the terminal's own wrap shows as two.
std::vector<std::string> shown_words(const pty_session& s, int first, int last) {
  std::vector<std::string> words;
  for (int row = first; row <= last; ++row)
    for (const std::string& w : words_of(s.row_text(row))) words.push_back(w);
  return words;
}

struct fit_case {
  const char* name;
  int width;
  int rows;
  std::string want;
};

void PrintTo(const fit_case& c, std::ostream* out) { *out << c.name; }

class NoticeFit : public ::testing::TestWithParam<fit_case> {};

TEST_P(NoticeFit, TakesTheFirstFormThatShowsWhole) {
  const fit_case& c = GetParam();
  EXPECT_EQ(tonarello::fitting_notice({"one two three\nfour five", "one two", "six"}, c.width,
                                      c.rows, "|"),
            c.want);
}

const fit_case kFitCases[] = {
    {"whole", 20, 2, "one two three|four five"},
    {"whole_broken_for_the_width", 9, 3, "one two|three|four five"},
    {"too_low_for_the_whole", 9, 2, "one two"},
    {"shorter_still", 3, 1, "six"},
    {"none_fits_the_last_broken", 2, 1, "si|x"},
    {"no_rows_at_all", 20, 0, "six"},
};

INSTANTIATE_TEST_SUITE_P(Notices, NoticeFit, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct size_case {
  const char* name;
  int rows;
  int cols;
  std::string want;  // the words shown
};

void PrintTo(const size_case& c, std::ostream* out) { *out << c.name; }

class NoticeSize : public ::testing::TestWithParam<size_case> {};

// The notice that the terminal is too small, at sizes where its lines do
// not fit whole: every word of it shows, or a shorter form where the
// terminal is too low, always with the size needed, in the default colours.
TEST_P(NoticeSize, ShowsTheSizeNeededBrokenBetweenWordsInTheDefaultColours) {
  const size_case& c = GetParam();
  pty_session s(PROGRAM_DIR "/tonarela",
                {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}}, c.rows, c.cols);
  ASSERT_TRUE(s.settle());
  int last = 1;
  for (int row = 1; row <= c.rows; ++row)
    if (!words_of(s.row_text(row)).empty()) last = row;
  EXPECT_EQ(shown_words(s, 1, last), words_of(c.want));
  for (int row = 1; row <= c.rows; ++row)
    for (int col = 1; col <= c.cols; ++col) {
      const auto cell = s.cell(col, row);
      ASSERT_EQ(cell.bg, -1) << "col " << col << " row " << row;
      ASSERT_EQ(cell.fg, -1) << "col " << col << " row " << row;
    }
}

const std::string kGoesOn = " It goes on running underneath; enlarge the terminal to see it.";
const size_case kSizeCases[] = {
    {"wide_60", 20, 60,
     "TONARELLO needs a terminal of at least 80x24 (this one is 60x20)." + kGoesOn},
    {"wide_41", 20, 41,
     "TONARELLO needs a terminal of at least 80x24 (this one is 41x20)." + kGoesOn},
    {"wide_30", 20, 30,
     "TONARELLO needs a terminal of at least 80x24 (this one is 30x20)." + kGoesOn},
    {"low_20x5", 5, 20, "TONARELLO needs a terminal of at least 80x24 (this one is 20x5)."},
    {"lower_16x2", 2, 16, "TONARELLO needs 80x24."},
    {"one_row_10x1", 1, 10, "80x24"},
};

INSTANTIATE_TEST_SUITE_P(Sizes, NoticeSize, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run with no audio device: the notice of the silence comes after the
// exit screen, below its red bottom row, broken between words and in the
// default colours. The menu program copied alone finds neither its players
// nor its audio modules, so the run is quick with the real clock, which
// the notice needs (the virtual clock opens no device).
TEST(NoticeSilence, GoesBelowTheExitScreenBrokenBetweenWords) {
  std::string dir = ::testing::TempDir() + "notice.XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string program = dir + "/tonarela";
  {
    std::ifstream from(PROGRAM_DIR "/tonarela", std::ios::binary);
    std::ofstream to(program, std::ios::binary);
    to << from.rdbuf();
  }
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  pty_session s(program, {{"SDL_AUDIODRIVER", "none-such"}}, 25, 80, "", dir);
  ASSERT_TRUE(s.settle());
  s.send("x");
  ASSERT_TRUE(s.settle());
  s.send("\x1b");
  ASSERT_TRUE(s.wait_exit(20000));
  std::remove(program.c_str());
  rmdir(dir.c_str());
  // Everything after the terminal was given back is the notice.
  const std::string& out = s.output();
  const size_t back = out.rfind("\x1b[?25h");
  ASSERT_NE(back, std::string::npos);
  const std::vector<std::string> notice = words_of(out.substr(back + 6));
  ASSERT_GE(notice.size(), 3u);
  ASSERT_EQ(notice[0], "tonarela:");
  int first = 0;
  for (int row = 1; row <= 25 && first == 0; ++row)
    if (s.row_text(row).rfind("tonarela: ", 0) == 0) first = row;
  ASSERT_GT(first, 1) << "no row starts the notice";
  int last = first;
  for (int row = first; row <= 25; ++row)
    if (!words_of(s.row_text(row)).empty()) last = row;
  EXPECT_EQ(shown_words(s, first, last), notice);
  EXPECT_GT(last, first) << "the notice is wider than 80 columns: it takes more than one row";
  for (int row = first; row <= 25; ++row)
    for (int col = 1; col <= 80; ++col) {
      const auto c = s.cell(col, row);
      ASSERT_EQ(c.bg, -1) << "col " << col << " row " << row;
      ASSERT_EQ(c.fg, -1) << "col " << col << " row " << row;
    }
  // Above it, the exit screen's last row, red to its end.
  for (int col = 1; col <= 80; ++col) ASSERT_EQ(s.cell(col, first - 1).bg, 4) << "col " << col;
}

}  // namespace

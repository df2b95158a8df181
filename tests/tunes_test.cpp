// The tune players seen from outside: under the virtual clock each one's
// trace of sound, nosound and delay calls must be its score expanded by its
// passes, step by step with every timestamp, and its stdout only the credit
// line. The score tables are transcribed here on their own and read at run
// time, so a slip in the players' copy cannot hide behind the same slip here;
// the totals printed with the tables guard this transcription in turn.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// A row of a score table. Tokens are split at blanks: "196/700" is a tone of 196 Hz for 700 ms,
// "-20" a rest of 20 ms. The ms column is typed in separately and never computed from the tokens,
// so a slip in a duration shows as a difference between the two.
struct ScoreLine {
  const char* name;
  const char* tokens;
  unsigned ms;  // the table's ms column
};

// clang-format off
const std::vector<ScoreLine> kOpeningBody = {
    {"1", "123/90 164/90 196/700 220/400 196/90 246/700 261/150 246/400", 2620},
    {"2", "146/90 184/90 220/400 -20 220/400 184/400 146/700 164/150 184/400", 2650},
    {"3", "123/90 164/90 196/700 164/400 -20 130/90 164/700 154/150 164/400", 2640},
    {"4", "123/90 146/90 184/400 -20 184/400 154/400 123/700 164/400", 2500},
    {"5", "123/90 164/90 196/700 220/400 146/90 196/90 246/700 261/400", 2560},
    {"6", "261/80 246/80 261/80 246/80 261/80 246/190", 590},
    {"7", "146/90 184/90 220/400 -20 220/400 184/400 146/700 164/150 184/400", 2650},
    {"8", "123/90 164/90 196/400 184/150 164/400 123/90 154/400 137/150 154/400", 2170},
    {"9", "110/90 130/90 164/700 -20 164/400", 1300},
    {"10", "196/80 184/80 196/80 184/80 196/80 184/80 196/80 184/80 196/190", 830},
};
// Kept apart from the body because it sounds once, after both passes. The section totals below
// leave it out, so its length is checked by the line sums and by the 42020 ms of the whole tune.
const std::vector<ScoreLine> kOpeningCoda = {{"coda", "164/1000", 1000}};

// A line may end in a rest, as A4 does. That rest belongs to the line's ms: 100 + 100 + 100 + 100
// + 200 + 30 + 200 + 30 = 860.
const std::vector<ScoreLine> kSectionA = {
    {"A1", "329/50 392/50 493/200 -30 587/100 493/100 369/200 -30 493/100 369/100", 960},
    {"A2", "293/200 -30 369/100 293/100 246/400", 830},
    {"A3", "184/100 246/100 293/100 246/100 276/100 246/100 276/100 246/100", 800},
    {"A4", "233/100 276/100 329/100 276/100 293/200 -30 247/200 -30", 860},
    {"A5", "493/200 -30 587/100 493/100 369/200 -30 493/100 369/100", 860},
    {"A6", "293/200 -30 369/100 293/100 246/400", 830},
    {"A7", "293/200 -10 293/200 -10 293/200 -10 293/200 -10 493/200 -10 293/200 -10 293/200 276/200", 1660},
    {"A8", "369/200 -10 369/200 -10 369/200 -10 369/200 -10 587/200 -10 369/200 -10 369/200 349/200", 1660},
    {"A9", "276/100 369/100 440/100 369/100 415/100 369/100 415/100 369/100", 800},
    {"A10", "349/100 415/100 493/100 415/100 440/100 415/100 440/100 415/100", 800},
    {"A11", "369/100 440/100 369/100 349/100 369/100 493/100 369/100 349/100", 800},
    {"A12", "369/100 554/100 369/100 349/100 369/100 587/100 369/100 349/100", 800},
    {"A13", "369/100 587/100 554/100 493/100 554/100 440/100 415/100 369/100", 800},
    {"A14", "293/50 369/50 440/200 -30 415/200 -30 369/400", 960},
};

// The rests at the edges of lines matter. B6 ends on 220 Hz and B7 begins on 220 Hz, and without
// the -30 that opens B7 the two would follow each other with no silence between them.
const std::vector<ScoreLine> kSectionB = {
    {"B1", "-30 246/50 293/50 369/200 -30 440/100 369/100 276/200 -30 369/100 276/100", 990},
    {"B2", "220/200 -30 276/100 220/100 184/400", 830},
    {"B3", "261/200 246/200 329/200 -30 310/100 369/100", 830},
    {"B4", "440/200 -30 392/100 369/100 392/200 329/200", 830},
    {"B5", "392/200 -30 493/100 392/100 329/200 -30 392/100 329/100", 860},
    {"B6", "276/200 -30 329/100 276/100 220/400", 830},
    {"B7", "-30 220/100 293/100 369/100 293/100 329/100 293/100 329/100 293/100", 830},
    {"B8", "276/100 329/100 392/100 329/100 369/100 329/100 369/100 329/100", 800},
    {"B9", "293/100 369/100 293/100 276/100 293/100 392/100 293/100 276/100", 800},
    {"B10", "293/100 440/100 293/100 276/100 293/100 493/100 293/100 276/100", 800},
    {"B11", "293/100 493/100 440/100 392/100 440/100 369/100 329/100 293/100", 800},
    {"B12", "246/50 293/50 369/200 -30 329/200 -30 293/400", 960},
    {"B13", "369/200 -10 369/200 -10 369/200 -10 369/200 -10 587/200 -10 369/200 -10 369/200 329/200 -30", 1690},
    {"B14", "329/200 -10 329/200 -10 329/200 -10 329/200 -10 554/200 -10 329/200 -10 329/200 293/200", 1660},
    {"B15", "493/200 -30 587/100 493/100 392/500", 930},
    {"B16", "493/50 440/50 392/50 369/50 329/500", 700},
    {"B17", "392/50 369/50 329/50 293/50 261/100 329/100 392/100 329/100 261/100 246/100 261/100 246/100", 1000},
    {"B18", "233/200 184/200 196/200 184/200", 800},
    {"B19", "246/200 -30 233/100 276/100 329/200 -30 293/100 276/100", 860},
    {"B20", "293/200 -30 246/50 276/50 293/50 329/50 369/200 -30 246/100 293/100 369/100", 960},
    {"B21", "493/200 369/200 329/100 293/100 276/100 293/100 246/500", 1300},
};
// clang-format on

// The whole-hertz note frequencies both tunes draw on.
const std::set<unsigned> kPitchTableHz = {110, 116, 123, 130, 137, 146, 154, 164, 174, 184,
                                          196, 207, 220, 233, 246, 261, 276, 293, 310, 329,
                                          349, 369, 392, 415, 440, 466, 493, 523, 554, 587};

// One token after parsing. A rest leaves freq_hz at 0, so code that looks at pitches has to test
// tone first.
struct Step {
  bool tone = false;
  unsigned freq_hz = 0;  // tones only
  unsigned duration_ms = 0;
};

// Turns a row's text into steps, in order. "220/400 -20" gives a tone {220 Hz, 400 ms} and then a
// rest of 20 ms. Parsing happens when a test asks for it, so a bad token fails that test instead
// of stopping the program before any test runs.
std::vector<Step> parse_line(const ScoreLine& line) {
  static const std::regex token_pattern("([0-9]+)/([0-9]+)|-([0-9]+)");
  std::istringstream words(line.tokens);
  std::vector<Step> steps;
  std::string word;
  while (words >> word) {
    std::smatch match;
    // The whole word must match, so "196/", "/90" or "196/80x" is refused rather than read in
    // part.
    if (!std::regex_match(word, match, token_pattern)) {
      throw std::invalid_argument(std::string("line ") + line.name + ": bad token '" + word + "'");
    }
    Step step;
    // Groups 1 and 2 belong to the tone form and group 3 to the rest form. Just one form can
    // match, so group 1 alone decides which numbers are there to be read.
    step.tone = match[1].matched;
    if (step.tone) {
      step.freq_hz = static_cast<unsigned>(std::stoul(match[1]));
      step.duration_ms = static_cast<unsigned>(std::stoul(match[2]));
    } else {
      step.duration_ms = static_cast<unsigned>(std::stoul(match[3]));
    }
    steps.push_back(step);
  }
  return steps;
}

// Joins the rows into one run of steps. Line boundaries leave no mark in it, as they leave none in
// a player's trace.
std::vector<Step> parse_lines(const std::vector<ScoreLine>& lines) {
  std::vector<Step> steps;
  for (const ScoreLine& line : lines) {
    const std::vector<Step> line_steps = parse_line(line);
    steps.insert(steps.end(), line_steps.begin(), line_steps.end());
  }
  return steps;
}

// Rests count like tones, since both take up playing time.
unsigned sum_ms(const std::vector<Step>& steps) {
  unsigned total_ms = 0;
  for (const Step& step : steps) total_ms += step.duration_ms;
  return total_ms;
}

// Checks each row against itself, which places a mistyped duration in its line. It cannot notice a
// row left out altogether; the section totals in the next test do that.
TEST(ScoreTables, EachLineSumsToItsMsColumn) {
  for (const auto* table : {&kOpeningBody, &kOpeningCoda, &kSectionA, &kSectionB}) {
    for (const ScoreLine& line : *table) {
      EXPECT_EQ(sum_ms(parse_line(line)), line.ms) << "line " << line.name;
    }
  }
}

// Catches what line sums miss. A lost row changes the counts, and so does a rest folded into its
// neighbour: "369/230" for "369/200 -30" keeps the ms but loses a token.
TEST(ScoreTables, SectionsHaveTheirTokenCountsAndLength) {
  struct Totals {
    const char* name;
    const std::vector<ScoreLine>* lines;
    std::size_t tokens;
    std::size_t tones;
    std::size_t rests;
    unsigned ms;
  };
  const Totals cases[] = {
      {"opening body", &kOpeningBody, 80, 75, 5, 20510},
      {"section A", &kSectionA, 119, 97, 22, 13420},
      {"section B", &kSectionB, 170, 140, 30, 20060},
  };
  for (const Totals& expected : cases) {
    SCOPED_TRACE(expected.name);
    const std::vector<Step> steps = parse_lines(*expected.lines);
    const auto tones = static_cast<std::size_t>(
        std::count_if(steps.begin(), steps.end(), [](const Step& step) { return step.tone; }));
    EXPECT_EQ(steps.size(), expected.tokens);
    EXPECT_EQ(tones, expected.tones);
    EXPECT_EQ(steps.size() - tones, expected.rests);
    EXPECT_EQ(sum_ms(steps), expected.ms);
  }
}

// A mistyped digit in a frequency usually leaves the pitch table. The closing
// tune's one B3 at 247 Hz is the score's own and occurs once, in line A4.
TEST(ScoreTables, TonesUseThePitchTable) {
  struct Case {
    const char* name;
    std::vector<ScoreLine> lines;
    std::size_t distinct_pitches;        // pitch-table values only
    std::vector<std::string> off_table;  // "line:hz" of each tone outside the table
  };
  // Both sections are counted as one tune, so a pitch that occurs in A and in B counts once
  // towards the 18.
  std::vector<ScoreLine> closing = kSectionA;
  closing.insert(closing.end(), kSectionB.begin(), kSectionB.end());
  const Case cases[] = {{"opening", kOpeningBody, 12, {}}, {"closing", closing, 18, {"A4:247"}}};
  for (const Case& tune : cases) {
    SCOPED_TRACE(tune.name);
    std::set<unsigned> pitches_hz;
    // A list and not a set, so that a second tone at 247 Hz would show up as a further entry and
    // fail the comparison.
    std::vector<std::string> off_table;
    for (const ScoreLine& line : tune.lines) {
      for (const Step& step : parse_line(line)) {
        if (!step.tone) continue;
        if (kPitchTableHz.count(step.freq_hz) != 0) {
          pitches_hz.insert(step.freq_hz);
        } else {
          off_table.push_back(std::string(line.name) + ":" + std::to_string(step.freq_hz));
        }
      }
    }
    EXPECT_EQ(pitches_hz.size(), tune.distinct_pitches);
    EXPECT_EQ(off_table, tune.off_table);
  }
}

// The trace a player must leave: one line per console call, stamped with the
// virtual clock as the call begins; only delays move the clock.
class Expansion {
 public:
  // The program name goes into every expected line, so a trace written under another name does not
  // match.
  explicit Expansion(std::string program) : program_(std::move(program)) {}

  // Adds two calls per step, and goes on from where the clock stands, so calling it again appends
  // another pass. From the start of the opening, 123/90 164/90 gives "0 opentune sound 123", "0
  // opentune delay 90", "90 opentune sound 164", "90 opentune delay 90".
  void play(const std::vector<ScoreLine>& lines) {
    for (const Step& step : parse_lines(lines)) {
      // A tone is not silenced before the next one: sound follows sound directly, and nosound
      // appears only where the score has a rest.
      call(step.tone ? "sound " + std::to_string(step.freq_hz) : std::string("nosound"));
      call("delay " + std::to_string(step.duration_ms));
      // Must come after both calls, since sound and its delay carry the same time. Moved up, it
      // would stamp the delay with its end.
      clock_ms_ += step.duration_ms;
    }
  }
  // The silence that ends a tune. It has no delay after it, so the clock stays at the full playing
  // time.
  void nosound() { call("nosound"); }

  const std::vector<std::string>& trace() const { return trace_; }
  unsigned long clock_ms() const { return clock_ms_; }

 private:
  void call(const std::string& what) {
    trace_.push_back(std::to_string(clock_ms_) + " " + program_ + " " + what);
  }

  std::string program_;
  unsigned long clock_ms_ = 0;
  std::vector<std::string> trace_;
};

// Body twice, then the coda: 2 * 20510 + 1000 = 42020 ms. With 80 steps in the body, that is 2 *
// 160 + 2 calls and the final nosound, 323 in all.
Expansion opening_tune() {
  Expansion tune("opentune");
  for (signed char a = 0; a <= 1; ++a) tune.play(kOpeningBody);
  tune.play(kOpeningCoda);
  tune.nosound();
  return tune;
}

// Plays A A B A A B: 2 * (2 * 13420 + 20060) = 93800 ms. The steps are 2 * (2 * 119 + 170) = 816,
// so the trace has 1633 calls with the final nosound.
Expansion closing_tune() {
  Expansion tune("exittune");
  for (signed char a = 0; a <= 1; ++a) {
    for (signed char b = 0; b <= 1; ++b) tune.play(kSectionA);
    tune.play(kSectionB);
  }
  tune.nosound();
  return tune;
}

// What one player is held to. The expansion is given as a function and built inside the test, and
// total_ms is stated beside it as an independent check on that expansion.
struct Player {
  const char* program;
  Expansion (*expected)();
  unsigned long total_ms;
  std::string credit_text;  // as written without a terminal: LF kept, CR dropped
};

// The blanks around the opening credit are part of what is expected, as the text is compared
// character by character.
const Player kPlayers[] = {
    {"opentune", opening_tune, 42020,
     "    Adaptation,Arrangement,Programming by Quennelsworth" + std::string(23, ' ') + "\n"},
    {"exittune", closing_tune, 93800, "Adaptation,Arrangement,and Programming by Quennelsworth\n"},
};

// Names the player in test output instead of dumping the struct's bytes.
void PrintTo(const Player& player, std::ostream* out) { *out << player.program; }

// A file that cannot be opened gives an empty list, the same as an empty file. The caller has to
// tell the user which path was tried.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Names the first differing call instead of dumping hundreds of lines.
::testing::AssertionResult same_trace(const std::vector<std::string>& expected,
                                      const std::vector<std::string>& actual) {
  // The comparison stops at the shorter list, so neither is read past its end.
  const std::size_t common = std::min(expected.size(), actual.size());
  std::size_t i = 0;
  while (i < common && expected[i] == actual[i]) ++i;
  // Equal so far is not enough, both lists must also be used up. If 322 of 323 calls match and the
  // trace then stops, i is 322 and the failure shows '<end>' for the missing call. Calls are
  // counted from 0.
  if (i == expected.size() && i == actual.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "traces part at call " << i << " (expected " << expected.size() << " calls, got "
          << actual.size() << "): expected '" << (i < expected.size() ? expected[i] : "<end>")
          << "', got '" << (i < actual.size() ? actual[i] : "<end>") << "'";
  if (i > 0) failure << " after '" << actual[i - 1] << "'";
  return failure;
}

// Gives each test a directory of its own. gtest makes a new fixture object per test, so a trace
// left by one run cannot be read as the result of another.
class TunePlayer : public ::testing::TestWithParam<Player> {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "tunes_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so the string must be writable. On
    // failure the assertion returns at once and directory_ stays empty, which TearDown relies on.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    trace_path_ = directory_ + "/trace";
  }
  void TearDown() override {
    if (directory_.empty()) return;
    // The trace goes first, because rmdir removes only an empty directory. There may be no trace
    // if the player never started, so the result is not checked.
    std::remove(trace_path_.c_str());
    rmdir(directory_.c_str());
  }

  // Runs the player named by the test parameter, with the trace path that SetUp made. The trace is
  // read only after this returns.
  support::ProcessResult run() {
    support::ProcessRequest request;
    request.path = std::string(PROGRAM_DIR) + "/" + GetParam().program;
    request.environment = {{"TONARELLO_CLOCK", "virtual"},
                           {"TONARELLO_AUDIO", "none"},
                           {"TONARELLO_TRACE", trace_path_}};
    return support::run_process(request);
  }

  std::string directory_;
  std::string trace_path_;
};

TEST_P(TunePlayer, TracePlaysTheScoreInOrder) {
  const support::ProcessResult result = run();
  // These two are fatal: the trace of a player that did not start or was timed out would only add
  // a misleading second failure.
  ASSERT_TRUE(result.started) << support::describe(result);
  ASSERT_FALSE(result.timed_out) << support::describe(result);

  const Expansion expected = GetParam().expected();
  // Checked before the comparison, so that a mistake in the passes or tables here is not blamed on
  // the player.
  ASSERT_EQ(expected.clock_ms(), GetParam().total_ms) << "the test's own expansion is off";
  const std::vector<std::string> actual = read_lines(trace_path_);
  EXPECT_TRUE(same_trace(expected.trace(), actual));
  // The last call is the final nosound, at the full playing time.
  ASSERT_FALSE(actual.empty()) << "no trace at " << trace_path_;
  // Built from the parameter and not from the expansion, for example "42020 opentune nosound".
  EXPECT_EQ(actual.back(),
            std::to_string(GetParam().total_ms) + " " + GetParam().program + " nosound");
}

// Nothing may be written while the tune plays, and nothing after the line.
TEST_P(TunePlayer, WritesOnlyTheCreditLineAndExitsZero) {
  const support::ProcessResult result = run();
  ASSERT_TRUE(result.started) << support::describe(result);
  // Both parts are needed: a player ended by a signal has no exit status of its own to compare
  // with 0.
  EXPECT_TRUE(result.exited && result.exit_status == 0) << support::describe(result);
  EXPECT_EQ(result.stdout_text, GetParam().credit_text);
}

INSTANTIATE_TEST_SUITE_P(Players, TunePlayer, ::testing::ValuesIn(kPlayers),
                         [](const ::testing::TestParamInfo<Player>& info) {
                           // gtest puts this after the test's name, so it must be unique and made
                           // of letters, digits or underscores. The program names are.
                           return std::string(info.param.program);
                         });

}  // namespace

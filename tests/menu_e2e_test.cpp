// The menu program as a user meets it: tonarela runs in a pseudo-terminal,
// keys are typed, and every cell of the 80x25 screen is compared, with its
// colours, against the screens of support/menu_screens.h. Sounds are checked
// through the trace of sound, nosound and delay calls under the virtual clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/menu_screens.h"
#include "support/note_keys.h"
#include "support/process.h"
#include "support/pty_session.h"

namespace {

using namespace menu_screens;

using testing_support::env_list;
using testing_support::kNoteKeys;
using testing_support::note_key;
using testing_support::pty_session;

std::string describe_cell(const std::string& ch, int fg, int bg) {
  std::ostringstream out;
  out << "'" << ch << "' fg " << fg << " bg " << bg;
  return out.str();
}

// Every cell: its character, its background, and the foreground of anything
// visible (a blank shows no foreground, so the terminal may keep any there).
::testing::AssertionResult shows(const pty_session& s, const expected_screen& want) {
  std::ostringstream diffs;
  int mismatches = 0;
  std::vector<int> bad_rows;
  for (int row = 1; row <= kRows; ++row) {
    bool row_bad = false;
    for (int col = 1; col <= kCols; ++col) {
      const auto seen = s.cell(col, row);
      const want_cell& w = want.at[row - 1][col - 1];
      const bool blank = seen.ch == " ";
      bool ok = seen.bg == w.bg && (blank || seen.fg == w.fg);
      if (w.ch == kAnyVisible) {
        ok = ok && !blank;
      } else if (w.ch != kAnyChar) {
        ok = ok && seen.ch == std::string(1, w.ch);
      }
      if (ok) continue;
      row_bad = true;
      if (++mismatches <= 12) {
        const std::string want_ch = w.ch == kAnyChar      ? "(any)"
                                    : w.ch == kAnyVisible ? "(visible)"
                                                          : std::string(1, w.ch);
        diffs << "\n  col " << col << " row " << row << ": want "
              << describe_cell(want_ch, w.fg, w.bg) << ", seen "
              << describe_cell(seen.ch, seen.fg, seen.bg);
      }
    }
    if (row_bad) bad_rows.push_back(row);
  }
  const bool cursor_ok = s.cursor_col() == want.cursor_col && s.cursor_row() == want.cursor_row;
  if (mismatches == 0 && cursor_ok) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << mismatches << " cells differ";
  if (mismatches > 12) failure << " (first 12 shown)";
  failure << diffs.str();
  for (size_t i = 0; i < bad_rows.size() && i < 4; ++i) {
    std::string want_text;
    for (const want_cell& w : want.at[bad_rows[i] - 1])
      want_text += (w.ch == kAnyChar || w.ch == kAnyVisible) ? '?' : w.ch;
    failure << "\n  row " << bad_rows[i] << " want [" << want_text << "]"
            << "\n  row " << bad_rows[i] << " seen [" << s.row_text(bad_rows[i]) << "]";
  }
  if (!cursor_ok)
    failure << "\n  cursor: want col " << want.cursor_col << " row " << want.cursor_row
            << ", seen col " << s.cursor_col() << " row " << s.cursor_row();
  return failure;
}

// While the opening tune plays only the panel is there; then the opening
// player's credit line, when it ran, and the continue prompt below it.
// --- Running the program -------------------------------------------------------

// tonarela looks for its players beside its own executable, so a copy of it
// alone in a directory runs without them. The copy goes when the tests end.
class lone_copy {
 public:
  lone_copy() {
    std::string pattern = ::testing::TempDir() + "menu_alone.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    path_ = directory_ + "/tonarela";
    std::error_code error;
    std::filesystem::copy_file(PROGRAM_DIR "/tonarela", path_, error);
    if (error) {
      std::filesystem::remove_all(directory_, error);
      throw std::runtime_error("cannot copy " PROGRAM_DIR "/tonarela");
    }
  }
  ~lone_copy() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

const std::string& lone_program() {
  static const lone_copy copy;
  return copy.path();
}

struct trace_call {
  long ms = 0;
  std::string program;
  std::string call;  // "sound 196", "nosound", "delay 30"
};

class menu_run {
 public:
  explicit menu_run(bool players) {
    const std::string program = players ? PROGRAM_DIR "/tonarela" : lone_program();
    std::string pattern = ::testing::TempDir() + "menu_trace.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    trace_path_ = directory_ + "/trace";
    const env_list env = {{"TONARELLO_CLOCK", "virtual"},
                          {"TONARELLO_AUDIO", "none"},
                          {"TONARELLO_TRACE", trace_path_}};
    // The current directory holds no players either way: only the program's
    // own directory counts.
    session_ = std::make_unique<pty_session>(program, env, kRows, kCols, "", directory_);
  }
  ~menu_run() {
    session_.reset();
    std::remove(trace_path_.c_str());
    rmdir(directory_.c_str());
  }

  pty_session& term() { return *session_; }

  // Waits for the first screen: a quiet spell before the program has
  // written anything only means it has not got going yet.
  bool started() {
    for (int tries = 0; tries < 50; ++tries) {
      if (!session_->settle()) return false;
      if (!session_->output().empty() || session_->exited()) return true;
    }
    return false;
  }

  // Types the bytes and waits until the program waits for a key again. An
  // Esc at the end is a key only once no byte has followed it for a while.
  bool type(const std::string& bytes) {
    session_->send(bytes);
    if (!bytes.empty() && bytes.back() == '\x1b') usleep(100000);
    return session_->settle();
  }

  std::vector<trace_call> trace() const {
    std::vector<trace_call> calls;
    std::ifstream file(trace_path_);
    for (std::string line; std::getline(file, line);) {
      std::istringstream words(line);
      trace_call c;
      words >> c.ms >> c.program;
      std::getline(words >> std::ws, c.call);
      calls.push_back(c);
    }
    return calls;
  }

 private:
  std::string directory_;
  std::string trace_path_;
  std::unique_ptr<pty_session> session_;
};

bool exited_zero(const pty_session& s) {
  return s.exited() && WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0;
}

// --- Transcription guard -----------------------------------------------------------

TEST(MenuTexts, EveryTextHasItsWidth) {
  auto check = [](const char* screen, const std::vector<placed_text>& lines) {
    for (const placed_text& line : lines) {
      if (line.text == nullptr) continue;
      EXPECT_EQ(std::string(line.text).size(), static_cast<size_t>(line.width))
          << screen << " row " << line.row;
      EXPECT_LE(line.col - 1 + line.width, kCols) << screen << " row " << line.row;
    }
  };
  check("welcome", kWelcome);
  check("menu", kMenu);
  check("exit", kExitLines);
  for (const sheet& s : kSheets) check(s.name, s.lines);
  EXPECT_EQ(std::string(kContinuePrompt).size(), 78u);
  EXPECT_EQ(std::string(kOpeningCredit).size(), 78u);
  EXPECT_EQ(std::string(kClosingCredit).size(), 55u);
  EXPECT_EQ(std::string(kPlayPrompt).size(), 18u);
}

// --- 1. Screens, cell by cell --------------------------------------------------------

struct screen_case {
  const char* name;
  bool players;
  std::vector<std::string> keys;  // each typed, then the program settles
  expected_screen (*expected)();
  bool ends;  // the program has ended, with status 0
};

void PrintTo(const screen_case& c, std::ostream* out) { *out << c.name; }

const screen_case kScreens[] = {
    {"ContinuePromptWithoutPlayers",
     false,
     {},
     [] { return continue_prompt_screen(false); },
     false},
    {"ContinuePromptAfterOpeningCredit",
     true,
     {},
     [] { return continue_prompt_screen(true); },
     false},
    {"Menu", false, {"x"}, [] { return menu_screen(kBlack); }, false},
    {"ScaleChart",
     false,
     {"x", "\r"},
     [] { return play_screen(sheet_named("ScaleChart"), kBlack); },
     false},
    {"Silent", false, {"x", "1"}, [] { return play_screen(sheet_named("Silent"), kBlack); }, false},
    {"Noel", false, {"x", "2"}, [] { return play_screen(sheet_named("Noel"), kBlack); }, false},
    {"Joy", true, {"x", "3"}, [] { return play_screen(sheet_named("Joy"), kBlack); }, false},
    {"Away", false, {"x", "4"}, [] { return play_screen(sheet_named("Away"), kBlack); }, false},
    {"Bethlehem",
     false,
     {"x", "5"},
     [] { return play_screen(sheet_named("Bethlehem"), kBlack); },
     false},
    {"Angels", false, {"x", "6"}, [] { return play_screen(sheet_named("Angels"), kBlack); }, false},
    {"Midnight",
     false,
     {"x", "7"},
     [] { return play_screen(sheet_named("Midnight"), kBlack); },
     false},
    {"Hark", false, {"x", "8"}, [] { return play_screen(sheet_named("Hark"), kBlack); }, false},
    {"Faithful",
     true,
     {"x", "9"},
     [] { return play_screen(sheet_named("Faithful"), kBlack); },
     false},
    // A short sheet over the widest one, by way of the menu: nothing of either
    // may stay, and the play window left red by the Esc takes the new prompt.
    {"AwayAfterHark",
     false,
     {"x", "8", "\x1b", "4"},
     [] { return play_screen(sheet_named("Away"), kRed); },
     false},
    {"ExitWithoutPlayers", false, {"x", "\x1b"}, [] { return exit_screen(false); }, true},
    {"ExitAfterClosingCredit", true, {"x", "\x1b"}, [] { return exit_screen(true); }, true},
};

class MenuScreens : public ::testing::TestWithParam<screen_case> {};

TEST_P(MenuScreens, ShowEveryCellInItsColours) {
  const screen_case& c = GetParam();
  menu_run run(c.players);
  ASSERT_TRUE(run.started());
  for (const std::string& keys : c.keys) ASSERT_TRUE(run.type(keys)) << "typing " << keys;
  if (c.ends) {
    ASSERT_TRUE(run.term().wait_exit(5000));
    EXPECT_TRUE(exited_zero(run.term())) << "status " << run.term().exit_status();
  } else {
    EXPECT_FALSE(run.term().exited());
  }
  EXPECT_TRUE(shows(run.term(), c.expected()));
}

INSTANTIATE_TEST_SUITE_P(Menu, MenuScreens, ::testing::ValuesIn(kScreens),
                         [](const ::testing::TestParamInfo<screen_case>& info) {
                           return std::string(info.param.name);
                         });

// --- 2. Play mode keys ---------------------------------------------------------------

// The play window as the prompts fill it: each prompt in the background in
// effect, wrapping at column 80 and scrolling the window up one row as soon
// as its bottom-right cell is written, the new row blank in that background.
class play_window {
 public:
  explicit play_window(int bg) {
    for (auto& row : cells_)
      for (want_cell& c : row) c = {' ', kGreen, bg};
  }

  void prompt(int bg) {
    for (const char* p = kPlayPrompt; *p; ++p) {
      cells_[row_ - 1][col_ - 1] = {*p, kLightBlue, bg};
      if (++col_ <= kCols) continue;
      col_ = 1;
      if (++row_ <= kPlayRows) continue;
      row_ = kPlayRows;
      for (int r = 1; r < kPlayRows; ++r) cells_[r - 1] = cells_[r];
      for (want_cell& c : cells_[kPlayRows - 1]) c = {' ', kLightBlue, bg};
    }
    ++prompts_;
  }
  int prompts() const { return prompts_; }

  // The play window over the sheet in the menu window, row 16 black.
  expected_screen over(const sheet& chosen) const {
    expected_screen e;
    for (int r = 0; r < kPlayRows; ++r) e.at[r] = cells_[r];
    e.fill(16, 16, kGreen, kBlack);
    put_sheet(e, chosen);
    e.cursor_col = col_;
    e.cursor_row = row_;
    return e;
  }

 private:
  std::array<std::array<want_cell, kCols>, kPlayRows> cells_{};
  int col_ = 1;
  int row_ = 1;
  int prompts_ = 0;
};

constexpr int kKeepsBg = -1;

struct play_key {
  std::string label;
  std::string bytes;
  int freq_hz;    // the note it starts; 0 starts none
  int bg;         // background of the prompts after it; kKeepsBg leaves it
  bool silences;  // stops the tone without starting one
  int prompts;    // prompts it writes: 2 for a key that comes as 0 and a second code
};

play_key note(const std::string& bytes, int freq_hz, int bg) {
  return {"'" + bytes + "'", bytes, freq_hz, bg, false, 1};
}
play_key unlisted(const std::string& label, const std::string& bytes) {
  return {label, bytes, 0, kKeepsBg, false, 1};
}
// A key without a character code: its 0 only writes a prompt, its second
// code then acts as a key of its own.
play_key extended(const std::string& label, const std::string& bytes, int freq_hz, int bg) {
  return {label, bytes, freq_hz, bg, false, 2};
}

std::vector<play_key> upper_note_keys() {
  std::vector<play_key> keys;
  for (const note_key& k : kNoteKeys) keys.push_back(note(std::string(1, k.key), k.freq_hz, k.bg));
  return keys;
}

std::vector<play_key> lower_note_keys() {
  std::vector<play_key> keys;
  for (const note_key& k : kNoteKeys)
    if (k.key >= 'A' && k.key <= 'Z')
      keys.push_back(note(std::string(1, static_cast<char>(k.key - 'A' + 'a')), k.freq_hz, k.bg));
  return keys;
}

// A note first, so that the keys after it can show that they keep its tone
// and its background.
std::vector<play_key> other_keys() {
  return {
      note("K", 196, 5),
      unlisted("B", "B"),
      unlisted("G", "G"),
      unlisted("h", "h"),
      unlisted("N", "N"),
      unlisted("T", "T"),
      unlisted("v", "v"),
      unlisted("Y", "Y"),
      unlisted("0", "0"),
      unlisted("3", "3"),
      unlisted("4", "4"),
      unlisted("6", "6"),
      unlisted("9", "9"),
      unlisted("space", " "),
      unlisted("shifted [", "{"),
      unlisted("shifted ;", ":"),
      unlisted("shifted ,", "<"),
      unlisted("shifted 2", "@"),
      unlisted("Ctrl+C", "\x03"),
      {"Enter", "\r", 0, kKeepsBg, true, 1},
      unlisted("Enter's silence kept", "b"),
      extended("Down", "\x1b[B", 523, 7),
      extended("Left", "\x1b[D", 196, 5),
      extended("End", "\x1b[F", 493, 6),
      extended("Right", "\x1b[C", 184, 5),
      extended("F1", "\x1bOP", 246, 7),
      extended("F10", "\x1b[21~", 146, 2),
      extended("Up", "\x1b[A", 0, kKeepsBg),
      extended("Home", "\x1b[H", 0, kKeepsBg),
      extended("F2", "\x1bOQ", 0, kKeepsBg),
  };
}

struct play_key_group {
  const char* name;
  std::vector<play_key> (*keys)();
};

void PrintTo(const play_key_group& g, std::ostream* out) { *out << g.name; }

const play_key_group kPlayKeyGroups[] = {
    {"NoteKeysUpperCase", upper_note_keys},
    {"NoteKeysLowerCase", lower_note_keys},
    {"UnlistedAndExtendedKeys", other_keys},
};

// The calls a key must leave in the trace, at the virtual clock's times.
std::vector<std::string> expected_calls(const play_key& k, long& clock_ms) {
  auto at = [](long ms, const std::string& call) {
    return std::to_string(ms) + " tonarela " + call;
  };
  std::vector<std::string> calls;
  if (k.silences) calls.push_back(at(clock_ms, "nosound"));
  if (k.freq_hz != 0) {
    calls.push_back(at(clock_ms, "nosound"));
    calls.push_back(at(clock_ms, "delay 30"));
    calls.push_back(at(clock_ms + 30, "sound " + std::to_string(k.freq_hz)));
    calls.push_back(at(clock_ms + 30, "delay 110"));
    clock_ms += 140;
  }
  return calls;
}

class MenuPlayKeys : public ::testing::TestWithParam<play_key_group> {};

// The keys go in at once, as a quick player's would; the trace keeps their
// calls in order and the window keeps one prompt per key code.
TEST_P(MenuPlayKeys, SoundTheirNotesAndColourTheNextPrompts) {
  const std::vector<play_key> keys = GetParam().keys();
  menu_run run(false);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.type("x"));
  ASSERT_TRUE(run.type("\r"));
  const size_t calls_before = run.trace().size();
  std::string typed;
  for (const play_key& k : keys) typed += k.bytes;
  ASSERT_TRUE(run.type(typed));

  std::vector<std::string> seen;
  for (const trace_call& c : run.trace())
    seen.push_back(std::to_string(c.ms) + " " + c.program + " " + c.call);
  seen.erase(seen.begin(), seen.begin() + static_cast<long>(calls_before));
  long clock_ms = 0;
  if (!seen.empty()) clock_ms = std::stol(seen.front());

  play_window window(kBlack);
  window.prompt(kRed);
  int bg = kRed;
  size_t next_call = 0;
  // Prompt n starts at cell 18 n of the window, counted row by row.
  auto expect_prompt = [&run](int n, int want_bg) {
    for (int i = 0; i < 18; ++i) {
      const int pos = n * 18 + i;
      const auto c = run.term().cell(pos % kCols + 1, pos / kCols + 1);
      EXPECT_EQ(c.ch, std::string(1, kPlayPrompt[i])) << "prompt " << n << " char " << i;
      EXPECT_EQ(c.bg, want_bg) << "prompt " << n << " char " << i;
      if (c.ch != " ") {
        EXPECT_EQ(c.fg, kLightBlue) << "prompt " << n << " char " << i;
      }
    }
  };
  for (const play_key& k : keys) {
    SCOPED_TRACE("key " + k.label);
    const std::vector<std::string> want = expected_calls(k, clock_ms);
    const std::vector<std::string> got(
        seen.begin() + static_cast<long>(std::min(next_call, seen.size())),
        seen.begin() + static_cast<long>(std::min(next_call + want.size(), seen.size())));
    ASSERT_EQ(got, want) << "at trace call " << next_call;
    next_call += want.size();
    // The 0 of an extended key writes its prompt before its second code acts.
    for (int i = 1; i < k.prompts; ++i) {
      expect_prompt(window.prompts(), bg);
      window.prompt(bg);
    }
    if (k.bg != kKeepsBg) bg = k.bg;
    expect_prompt(window.prompts(), bg);
    window.prompt(bg);
  }
  EXPECT_EQ(next_call, seen.size())
      << "calls left over, the first: " << (next_call < seen.size() ? seen[next_call] : "");
  EXPECT_TRUE(shows(run.term(), window.over(sheet_named("ScaleChart"))));
}

INSTANTIATE_TEST_SUITE_P(Menu, MenuPlayKeys, ::testing::ValuesIn(kPlayKeyGroups),
                         [](const ::testing::TestParamInfo<play_key_group>& info) {
                           return std::string(info.param.name);
                         });

// --- 3. The play window filling and scrolling -----------------------------------------

// Checked where the window has just filled (67 prompts: the twelfth
// character of the last takes the bottom-right cell), where a prompt ends
// exactly in that cell (80 prompts: the scroll must come at once, not with
// the next character), and well past both.
TEST(MenuPlayWindow, FillsThenScrollsOnlyRowsOneToFifteen) {
  // Cycling through the backgrounds 0 to 7 twice shows every row's colours.
  const std::string notes = "asdfjkl;qweruiop";
  const int bg_of[] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
  menu_run run(false);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.type("x"));
  ASSERT_TRUE(run.type("\r"));
  play_window window(kBlack);
  window.prompt(kRed);
  int keys_typed = 0;
  for (const int prompts : {67, 80, 100}) {
    SCOPED_TRACE(std::to_string(prompts) + " prompts");
    std::string typed;
    while (window.prompts() < prompts) {
      const size_t i = static_cast<size_t>(keys_typed++) % notes.size();
      typed += notes[i];
      window.prompt(bg_of[i]);
    }
    ASSERT_TRUE(run.type(typed));
    EXPECT_TRUE(shows(run.term(), window.over(sheet_named("ScaleChart"))));
  }
}

// --- 4. Esc in play mode ------------------------------------------------------------

// Each case plays from the window the case before left, so that a clear in
// the wrong colour, or none, shows.
struct esc_case {
  const char* played;  // keys typed in play mode before the Esc
  int cleared_bg;      // the play window's colour back in the menu
};

TEST(MenuPlayEsc, ClearsThePlayWindowInTheLastBackground) {
  const esc_case cases[] = {
      {"[", 6},    // brown after [
      {"", kRed},  // no note: play mode's own red
      {"q", 0},    // black after Q
      {"a,", 6},   // the last note counts
      {"k\r", 5},  // Enter silences but keeps the background
      {"wb9", 1},  // and so do unlisted keys
  };
  menu_run run(false);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.type("x"));
  int window_bg = kBlack;
  for (const esc_case& c : cases) {
    SCOPED_TRACE(std::string("played '") + c.played + "'");
    // The prompts start again at the top, over the colour of the last clear.
    ASSERT_TRUE(run.type("1"));
    EXPECT_TRUE(shows(run.term(), play_screen(sheet_named("Silent"), window_bg)));
    ASSERT_TRUE(run.type(std::string(c.played) + "\x1b"));
    EXPECT_TRUE(shows(run.term(), menu_screen(c.cleared_bg)));
    // The tone does not follow the player into the menu.
    const std::vector<trace_call> calls = run.trace();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().program + " " + calls.back().call, "tonarela nosound");
    window_bg = c.cleared_bg;
  }
  // Whatever was played, leaving ends with status 0.
  ASSERT_TRUE(run.type("\x1b"));
  ASSERT_TRUE(run.term().wait_exit(5000));
  EXPECT_TRUE(exited_zero(run.term())) << "status " << run.term().exit_status();
}

// --- 5. Keys typed during the opening tune ----------------------------------------------

// The keys go in as the program starts, while the opening player runs (or
// before): none may be lost, the first answers the continue prompt and the
// rest act in the menu.
struct typeahead_case {
  const char* name;
  std::string typed;
  expected_screen (*expected)();
  bool ends;
};

void PrintTo(const typeahead_case& c, std::ostream* out) { *out << c.name; }

const typeahead_case kTypeahead[] = {
    // A second Esc typed during the tune leaves from the menu at once; the
    // third is left to whatever reads the terminal next.
    {"EscapeRightAway", "x\x1b\x1b", [] { return exit_screen(true); }, true},
    {"SheetRightAway", "x1", [] { return play_screen(sheet_named("Silent"), kBlack); }, false},
    // Alt+N's 0 answers the prompt; its 49 opens sheet 1 in the menu.
    {"AltNRightAway", "\x1bn", [] { return play_screen(sheet_named("Silent"), kBlack); }, false},
};

class MenuTypeahead : public ::testing::TestWithParam<typeahead_case> {};

TEST_P(MenuTypeahead, KeysTypedDuringTheOpeningTuneActAfterIt) {
  const typeahead_case& c = GetParam();
  menu_run run(true);
  run.term().send(c.typed);
  if (c.typed.back() == '\x1b') usleep(100000);
  if (c.ends) {
    ASSERT_TRUE(run.term().wait_exit(5000));
    EXPECT_TRUE(exited_zero(run.term())) << "status " << run.term().exit_status();
  } else {
    ASSERT_TRUE(run.started());
    EXPECT_FALSE(run.term().exited());
  }
  EXPECT_TRUE(shows(run.term(), c.expected()));
  // The tune was there to type over: the opening player ran first.
  const std::vector<trace_call> calls = run.trace();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().program, "opentune");
}

INSTANTIATE_TEST_SUITE_P(Menu, MenuTypeahead, ::testing::ValuesIn(kTypeahead),
                         [](const ::testing::TestParamInfo<typeahead_case>& info) {
                           return std::string(info.param.name);
                         });

// --- 6. Menu keys --------------------------------------------------------------------

// From a menu over a brown play window, so that a clear of anything but the
// menu window shows.
TEST(MenuKeys, UnlistedKeysRedrawTheMenuOnly) {
  menu_run run(false);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.type("x"));
  ASSERT_TRUE(run.type("\r"));
  ASSERT_TRUE(run.type("[\x1b"));
  ASSERT_TRUE(shows(run.term(), menu_screen(6)));
  // Letters, 0, the space bar, Ctrl+C (code 3, which must not stop the
  // program), Backspace, and the extended Down (0 and 80).
  ASSERT_TRUE(run.type("bq0 \x03\x7f\x1b[B"));
  EXPECT_FALSE(run.term().exited());
  EXPECT_TRUE(shows(run.term(), menu_screen(6)));
  // Alt+N: its 0 draws the menu once more, its 49 opens sheet 1.
  ASSERT_TRUE(run.type("\x1bn"));
  EXPECT_TRUE(shows(run.term(), play_screen(sheet_named("Silent"), 6)));
}

// At the continue prompt a key without a character code uses up only its 0;
// the menu reads the second code.
struct continue_case {
  const char* name;
  std::string key;
  expected_screen (*expected)();
};

void PrintTo(const continue_case& c, std::ostream* out) { *out << c.name; }

const continue_case kContinueKeys[] = {
    {"AltN", "\x1bn", [] { return play_screen(sheet_named("Silent"), kBlack); }},
    {"F10", "\x1b[21~", [] { return menu_screen(kBlack); }},  // 68 is no menu key
    {"Down", "\x1b[B", [] { return menu_screen(kBlack); }},   // nor 80
};

class MenuContinueKeys : public ::testing::TestWithParam<continue_case> {};

TEST_P(MenuContinueKeys, UseOnlyTheirZero) {
  for (const bool players : {false, true}) {
    SCOPED_TRACE(players ? "players present" : "players missing");
    menu_run run(players);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.type(GetParam().key));
    EXPECT_TRUE(shows(run.term(), GetParam().expected()));
  }
}

INSTANTIATE_TEST_SUITE_P(Menu, MenuContinueKeys, ::testing::ValuesIn(kContinueKeys),
                         [](const ::testing::TestParamInfo<continue_case>& info) {
                           return std::string(info.param.name);
                         });

// --- 7. Without a terminal ------------------------------------------------------------

TEST(MenuWithoutTerminal, SaysSoInOneLineAndExitsOne) {
  support::ProcessRequest request;
  request.path = PROGRAM_DIR "/tonarela";
  request.environment = {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}};
  request.timeout = std::chrono::milliseconds(10000);
  const support::ProcessResult result = support::run_process(request);
  ASSERT_TRUE(result.started) << support::describe(result);
  ASSERT_FALSE(result.timed_out) << support::describe(result);
  EXPECT_TRUE(result.exited && result.exit_status == 1) << support::describe(result);
  // Nothing meant for a screen goes to a file or pipe.
  EXPECT_EQ(result.stdout_text, "");
  const std::string& err = result.stderr_text;
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "stderr: " << err;
  EXPECT_TRUE(err.find("terminal") != std::string::npos || err.find("tty") != std::string::npos)
      << "stderr: " << err;
}

}  // namespace

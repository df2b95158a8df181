// The settings' words (native/settings.h), read from an environment given as
// a table: defaults where a word is unset or empty, each value understood,
// and the one line that refuses a value not understood.
#include "settings.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "output.h"

namespace {

using tonarello::settings;

// One row of the table: an environment and what reading it must give. Rows are filled by position,
// so a field added or moved here shifts the values in each row below. When error is not empty the
// test returns before looking at the fields after it, so refusal rows hold mere fillers there.
struct settings_case {
  // Also the suffix of the test's name, so it must be unique among the rows and hold no spaces or
  // punctuation.
  const char* name;
  // A variable left out is unset, while one mapped to "" is set but empty; lookup keeps the two
  // apart.
  std::map<std::string, std::string> env;
  // Empty: read; else the refusal's line.
  std::string error;
  const char* audio_word;
  std::string audio_path;
  bool virtual_clock;
  tonarello::speaker_model speaker;
  std::string trace_path;
  bool truecolor;
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of settings_case; a
// failure then prints the row's name instead of its raw bytes.
void PrintTo(const settings_case& c, std::ostream* os) { *os << c.name; }

// The environment of the case being read.
const std::map<std::string, std::string>* current = nullptr;

// Answers as getenv does: null for an unset variable, otherwise a pointer into the map's own
// string, good as long as the map is unchanged. The signature has no room for the map, so current
// must point to it before any call.
const char* lookup(const char* name) {
  const auto it = current->find(name);
  return it == current->end() ? nullptr : it->second.c_str();
}

class Settings : public ::testing::TestWithParam<settings_case> {};

TEST_P(Settings, AreReadFromTheEnvironment) {
  const settings_case& c = GetParam();
  current = &c.env;
  settings cfg;
  // A value no row expects, so both outcomes show: a refusal must leave it, and a successful read
  // must overwrite it, even with "" when TONARELLO_TRACE is unset.
  cfg.trace_path = "left from before";
  std::string error;
  const bool read = tonarello::read_settings(cfg, error, lookup);
  current = nullptr;
  if (!c.error.empty()) {
    EXPECT_FALSE(read);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(cfg.trace_path, "left from before") << "a refused reading changes nothing";
    return;
  }
  // Stops here on an unexpected refusal and prints its line, since the fields would then say
  // nothing useful.
  ASSERT_TRUE(read) << error;
  // Must be fatal, as the next line dereferences the pointer.
  ASSERT_NE(cfg.audio, nullptr);
  // Compares characters, not pointers. "wav:take one.wav" is split at the colon into the word
  // "wav" and the path "take one.wav", space kept.
  EXPECT_STREQ(cfg.audio->word, c.audio_word);
  EXPECT_EQ(cfg.audio_path, c.audio_path);
  EXPECT_EQ(cfg.virtual_clock, c.virtual_clock);
  EXPECT_EQ(cfg.speaker, c.speaker);
  EXPECT_EQ(cfg.trace_path, c.trace_path);
  // COLORTERM has no refusal row: "24bit" and "truecolor" give true, while "yes" is accepted and
  // gives false.
  EXPECT_EQ(cfg.truecolor, c.truecolor);
  // Reading opens nothing: EveryWordSet names both a recording and a trace, yet both descriptors
  // must still be -1.
  EXPECT_EQ(cfg.audio_fd, -1);
  EXPECT_EQ(cfg.trace_fd, -1);
}

using tonarello::speaker_model;

INSTANTIATE_TEST_SUITE_P(
    Words, Settings,
    ::testing::Values(
        settings_case{"Unset", {}, "", "auto", "", false, speaker_model::ideal, "", false},
        settings_case{"Empty",
                      {{"TONARELLO_AUDIO", ""},
                       {"TONARELLO_CLOCK", ""},
                       {"TONARELLO_SPEAKER", ""},
                       {"TONARELLO_TRACE", ""},
                       {"COLORTERM", ""}},
                      "",
                      "auto",
                      "",
                      false,
                      speaker_model::ideal,
                      "",
                      false},
        settings_case{"EveryWordSet",
                      {{"TONARELLO_AUDIO", "wav:take one.wav"},
                       {"TONARELLO_CLOCK", "virtual"},
                       {"TONARELLO_SPEAKER", "cone"},
                       {"TONARELLO_TRACE", "calls:log"},
                       {"COLORTERM", "24bit"}},
                      "",
                      "wav",
                      "take one.wav",
                      true,
                      speaker_model::cone,
                      "calls:log",
                      true},
        settings_case{"TheDefaultsNamed",
                      {{"TONARELLO_AUDIO", "none"},
                       {"TONARELLO_CLOCK", "real"},
                       {"TONARELLO_SPEAKER", "ideal"},
                       {"COLORTERM", "truecolor"}},
                      "",
                      "none",
                      "",
                      false,
                      speaker_model::ideal,
                      "",
                      true},
        settings_case{"OtherColourWords",
                      {{"COLORTERM", "yes"}},
                      "",
                      "auto",
                      "",
                      false,
                      speaker_model::ideal,
                      "",
                      false},
        settings_case{"RecordingWithoutPath",
                      {{"TONARELLO_AUDIO", "wav:"}},
                      "TONARELLO_AUDIO must be auto, none, pcspkr, wav:PATH or null, not \"wav:\"",
                      "",
                      "",
                      false,
                      speaker_model::ideal,
                      "",
                      false},
        settings_case{"PathOnAWordWithout",
                      {{"TONARELLO_AUDIO", "null:x"}},
                      "TONARELLO_AUDIO must be auto, none, pcspkr, wav:PATH or null, not "
                      "\"null:x\"",
                      "",
                      "",
                      false,
                      speaker_model::ideal,
                      "",
                      false},
        settings_case{"UnknownClock",
                      {{"TONARELLO_CLOCK", "Virtual"}},
                      "TONARELLO_CLOCK must be real or virtual, not \"Virtual\"",
                      "",
                      "",
                      false,
                      speaker_model::ideal,
                      "",
                      false},
        settings_case{"UnknownSpeaker",
                      {{"TONARELLO_SPEAKER", "horn"}},
                      "TONARELLO_SPEAKER must be ideal or cone, not \"horn\"",
                      "",
                      "",
                      false,
                      speaker_model::ideal,
                      "",
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

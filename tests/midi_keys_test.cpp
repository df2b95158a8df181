#include "midi_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "keys.h"
#include "support/note_keys.h"

namespace tonarello {
namespace {

using testing_support::kNoteKeys;

// "C#4" as a MIDI note number (C4 is 60).
int midi_number_of(const std::string& name) {
  static const char* const names[] = {"C",  "C#", "D",  "D#", "E",  "F",
                                      "F#", "G",  "G#", "A",  "A#", "B"};
  const size_t digit = name.find_first_of("0123456789-");
  for (int pitch_class = 0; pitch_class < 12; ++pitch_class)
    if (name.substr(0, digit) == names[pitch_class])
      return 12 * (std::stoi(name.substr(digit)) + 1) + pitch_class;
  return -1;
}

// The chart's key typing code: its note, from the tests' own table.
const testing_support::note_key* chart_note_of(int code) {
  for (const auto& k : kNoteKeys)
    if (k.key == to_upper_code(code)) return &k;
  return nullptr;
}

double cents_between(double freq_hz, int midi_note) {
  return 1200.0 * std::log2(freq_hz / (440.0 * std::exp2((midi_note - 69) / 12.0)));
}

// The core's chart is the play mode's: every `case 'A': nosound(); delay(30);
// textbackground(0); sound(123); delay(110); break;` of the menu program,
// and nothing else.
TEST(MidiKeys, TheChartIsTheMenuProgramsNoteKeys) {
  std::ifstream in(SOURCE_DIR "/menu/tonarela.cpp");
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const std::regex note_case(
      R"(case '(.)': nosound\(\); delay\(30\); textbackground\(\d\); sound\((\d+)\);)");
  std::vector<std::pair<int, int>> in_program;
  for (std::sregex_iterator it(source.begin(), source.end(), note_case), end; it != end; ++it)
    in_program.emplace_back((*it)[1].str()[0], std::stoi((*it)[2].str()));
  std::vector<std::pair<int, int>> in_core;
  for (const chart_key& k : chart_keys) in_core.emplace_back(to_upper_code(k.code), k.freq_hz);
  std::sort(in_program.begin(), in_program.end());
  std::sort(in_core.begin(), in_core.end());
  EXPECT_EQ(in_core, in_program);
  EXPECT_EQ(in_program.size(), chart_key_count);
}

// Every MIDI note plays the chart's key of the same note in the octave
// nearest it that the chart has, at that note's pitch within 50 cents.
TEST(MidiKeys, EveryNoteOfTheMidiRangePlaysItsNoteInTheNearestOctaveOfTheChart) {
  std::vector<int> chart_notes;
  for (const auto& k : kNoteKeys) chart_notes.push_back(midi_number_of(k.note));
  std::set<int> keys_in_range;
  for (int note = 0; note <= 127; ++note) {
    const int code = midi_note_key(note);
    const testing_support::note_key* played = chart_note_of(code);
    ASSERT_NE(played, nullptr) << "MIDI note " << note << " gives code " << code;
    const int played_note = midi_number_of(played->note);
    int nearest = -1;
    for (int n : chart_notes)
      if ((n - note) % 12 == 0 && (nearest < 0 || std::abs(n - note) < std::abs(nearest - note)))
        nearest = n;
    EXPECT_EQ(played_note, nearest) << "MIDI note " << note << " plays " << played->note;
    EXPECT_LE(std::fabs(cents_between(played->freq_hz, played_note)), 50.0)
        << played->note << " at " << played->freq_hz << " Hz";
    if (note == played_note) keys_in_range.insert(code);
  }
  // The chart's 28 notes are 28 semitones in a row, each its own key.
  EXPECT_EQ(keys_in_range.size(), chart_key_count);
}

TEST(MidiKeys, NotesAtTheChartsEdgesAndFarOutsideIt) {
  const struct {
    int note;
    int code;
  } cases[] = {
      {60, 'q'},    {64, 'e'},     {67, 'u'},  {72, 'p'},  // C4 E4 G4 C5
      {46, 'z'},    {47, 'a'},     {73, '['},              // A#2, B2, C#5: the chart's ends
      {45, 'l'},    {74, 'w'},                             // A2 up to A3, D5 down to D4
      {24, 's'},    {0, 's'},      {127, 'u'},             // C1 and C-1 up to C3, G9 down to G4
      {-1, no_key}, {128, no_key},                         // no MIDI note
  };
  for (const auto& c : cases) EXPECT_EQ(midi_note_key(c.note), c.code) << "MIDI note " << c.note;
}

struct parse_case {
  const char* name;
  std::vector<unsigned char> bytes;
  std::vector<int> codes;
};

const parse_case parse_cases[] = {
    {"note_on", {0x90, 60, 100}, {'q'}},
    {"note_on_on_any_channel", {0x9f, 64, 1}, {'e'}},
    {"note_on_folded", {0x90, 24, 64}, {'s'}},
    {"note_off", {0x80, 60, 64}, {}},
    {"velocity_0_is_a_note_off", {0x90, 60, 0}, {}},
    {"running_status", {0x90, 60, 64, 64, 64, 67, 64}, {'q', 'e', 'u'}},
    {"running_status_with_velocity_0_between", {0x90, 60, 64, 60, 0, 64, 64}, {'q', 'e'}},
    {"running_status_of_a_note_off", {0x80, 60, 64, 64, 64}, {}},
    {"real_time_inside_a_message", {0x90, 0xf8, 60, 0xfe, 100}, {'q'}},
    {"real_time_keeps_running_status", {0x90, 60, 64, 0xf8, 0xfa, 64, 64}, {'q', 'e'}},
    {"sysex_skipped", {0xf0, 0x7e, 60, 64, 0xf7, 0x90, 64, 64}, {'e'}},
    {"sysex_ends_running_status", {0x90, 60, 64, 0xf0, 1, 2, 0xf7, 64, 64}, {'q'}},
    {"sysex_ended_by_a_status", {0xf0, 60, 64, 0x90, 67, 64}, {'u'}},
    {"system_common_data_skipped", {0x90, 60, 64, 0xf2, 60, 64, 60, 64}, {'q'}},
    {"one_byte_system_common_data_skipped", {0xf1, 60, 0xf3, 64, 0xf6, 60, 64}, {}},
    {"other_channel_messages",
     {0xa0, 60, 64, 0xb0, 64, 127, 0xe0, 0, 64, 0xd0, 60, 0xc0, 5, 0x90, 72, 64},
     {'p'}},
    {"data_before_any_status", {60, 64, 0x90, 60, 64}, {'q'}},
    {"a_message_cut_short_by_another", {0x90, 60, 0x90, 64, 64}, {'e'}},
};

class MidiParser : public ::testing::TestWithParam<parse_case> {};

TEST_P(MidiParser, GivesTheKeysOfTheNoteOns) {
  const parse_case& c = GetParam();
  midi_parser parser;
  std::vector<int> codes;
  for (unsigned char byte : c.bytes) {
    const int code = parser.feed(byte);
    if (code != no_key) codes.push_back(code);
  }
  EXPECT_EQ(codes, c.codes);
}

INSTANTIATE_TEST_SUITE_P(Table, MidiParser, ::testing::ValuesIn(parse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tonarello

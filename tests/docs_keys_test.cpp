// The manual and the README say which keys without a character code play
// which note: the table there must be the one the key decoder and the note
// keys give. Every key a terminal sends as a sequence (the cursor and
// editing blocks, the function keys with and without Shift, Ctrl and Alt,
// Alt with a character) is decoded; where it comes out as 0 and a second
// code that is a note key's, play mode plays that note. Likewise the table
// of which MIDI note plays which key must be the MIDI mapping's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keys.h"
#include "midi_keys.h"
#include "support/note_keys.h"
#include "support/pty_session.h"

namespace {

using testing_support::kNoteKeys;

// The note a key's bytes play in play mode, or "-": the decoder's 0 and
// second code, which play mode reads through toupper like any code.
std::string note_of(const std::string& bytes) {
  tonarello::key_decoder decoder;
  std::vector<int> codes;
  decoder.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, codes);
  decoder.expire(1000 * 1000000LL, codes);
  if (codes.size() != 2 || codes[0] != 0) return "-";
  for (const auto& k : kNoteKeys)
    if (k.key == tonarello::to_upper_code(codes[1])) return k.note;
  return "-";
}

struct base_key {
  const char* name;
  std::string plain;
  // xterm's form with a modifier parameter m: CSI 1 ; m letter or CSI n ; m ~
  std::string (*with)(const base_key&, int m);
  std::string id;
};

std::string letter_with(const base_key& k, int m) { return "\x1b[1;" + std::to_string(m) + k.id; }
std::string tilde_with(const base_key& k, int m) {
  return "\x1b[" + k.id + ";" + std::to_string(m) + "~";
}

// Every key a terminal sends as a sequence, alone and with Shift (xterm's
// modifier 2), Ctrl (5) and Alt (3).
const std::vector<base_key>& sequence_keys() {
  static const std::vector<base_key> keys = {
      {"Up", "\x1b[A", letter_with, "A"},       {"Down", "\x1b[B", letter_with, "B"},
      {"Right", "\x1b[C", letter_with, "C"},    {"Left", "\x1b[D", letter_with, "D"},
      {"Home", "\x1b[H", letter_with, "H"},     {"End", "\x1b[F", letter_with, "F"},
      {"keypad 5", "\x1b[E", letter_with, "E"}, {"Ins", "\x1b[2~", tilde_with, "2"},
      {"Del", "\x1b[3~", tilde_with, "3"},      {"PgUp", "\x1b[5~", tilde_with, "5"},
      {"PgDn", "\x1b[6~", tilde_with, "6"},     {"F1", "\x1bOP", letter_with, "P"},
      {"F2", "\x1bOQ", letter_with, "Q"},       {"F3", "\x1bOR", letter_with, "R"},
      {"F4", "\x1bOS", letter_with, "S"},       {"F5", "\x1b[15~", tilde_with, "15"},
      {"F6", "\x1b[17~", tilde_with, "17"},     {"F7", "\x1b[18~", tilde_with, "18"},
      {"F8", "\x1b[19~", tilde_with, "19"},     {"F9", "\x1b[20~", tilde_with, "20"},
      {"F10", "\x1b[21~", tilde_with, "21"},    {"F11", "\x1b[23~", tilde_with, "23"},
      {"F12", "\x1b[24~", tilde_with, "24"},
  };
  return keys;
}

// "Left G3 G3 C3 -" rows: the key alone, with Shift, Ctrl and Alt, for the
// keys that play a note in any of them.
std::vector<std::string> derived_key_rows() {
  std::vector<std::string> rows;
  for (const base_key& k : sequence_keys()) {
    const std::string notes[] = {note_of(k.plain), note_of(k.with(k, 2)), note_of(k.with(k, 5)),
                                 note_of(k.with(k, 3))};
    std::string row = k.name;
    bool plays = false;
    for (const std::string& n : notes) {
      row += " " + n;
      plays = plays || n != "-";
    }
    if (plays) rows.push_back(row);
  }
  return rows;
}

// "Alt+N C#4" rows: Alt with a character key (ESC and the character).
std::vector<std::string> derived_alt_rows() {
  std::vector<std::string> rows;
  for (char c = '!'; c <= '~'; ++c) {
    if (c >= 'A' && c <= 'Z') continue;  // the same keys as the lower-case letters
    const std::string note = note_of(std::string("\x1b") + c);
    const char shown = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (note != "-") rows.push_back(std::string("Alt+") + shown + " " + note);
  }
  return rows;
}

// Both tables, one row a line, as the documents must give them.
std::string derived_tables() {
  std::string out;
  for (const std::string& r : derived_key_rows()) out += r + "\n";
  out += "\n";
  for (const std::string& r : derived_alt_rows()) out += r + "\n";
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines between the two marker lines.
std::vector<std::string> lines_between(const std::string& text, const std::string& begin,
                                       const std::string& end) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == begin) {
      inside = true;
    } else if (line == end) {
      break;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

// README.md: Markdown tables between the comments <!-- what --> and <!--
// end of what -->, a header row and a rule above the rows of each; the rows
// with their cells split by '|', a blank line between tables.
std::string readme_tables(const std::string& what) {
  std::string out;
  int table_line = -1;  // the line of the table the line read is, -1 outside one
  for (const std::string& line :
       lines_between(read_file(SOURCE_DIR "/README.md"), "<!-- " + what + " -->",
                     "<!-- end of " + what + " -->")) {
    if (line.empty() || line[0] != '|') {
      table_line = -1;
      continue;
    }
    if (++table_line == 0 && !out.empty()) out += "\n";
    if (table_line < 2) continue;  // the header and the rule
    std::string row;
    std::istringstream in(line.substr(1));
    for (std::string cell; std::getline(in, cell, '|');) {
      const size_t a = cell.find_first_not_of(' ');
      const size_t b = cell.find_last_not_of(' ');
      row += (row.empty() ? "" : " ") + (a == std::string::npos ? "" : cell.substr(a, b - a + 1));
    }
    out += row + "\n";
  }
  return out;
}

// man/tonarela.6: tbl tables between the comments what and end of what, a
// format line ending in '.' and a header row above the rows of each; cells
// split by tabs, sharps written \(sh and nothing \-.
std::string manual_tables(const std::string& what) {
  std::string out;
  int table_line = -1;
  bool format_read = false;
  for (std::string line : lines_between(read_file(SOURCE_DIR "/man/tonarela.6"), ".\\\" " + what,
                                        ".\\\" end of " + what)) {
    if (line == ".TS") {
      if (!out.empty()) out += "\n";
      table_line = 0;
      format_read = false;
      continue;
    }
    if (line == ".TE") table_line = -1;
    if (table_line < 0) continue;
    if (!format_read) {
      format_read = !line.empty() && line.back() == '.';
      continue;
    }
    if (table_line++ == 0) continue;  // the header
    for (size_t at; (at = line.find("\\(sh")) != std::string::npos;) line.replace(at, 4, "#");
    for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.replace(at, 2, "-");
    for (char& c : line)
      if (c == '\t') c = ' ';
    out += line + "\n";
  }
  return out;
}

// Every key of the tables with its bytes and the tone it must start.
struct playing_key {
  std::string bytes;
  int freq_hz;
};

int freq_of(const std::string& note) {
  for (const auto& k : kNoteKeys)
    if (note == k.note) return k.freq_hz;
  return 0;
}

std::vector<playing_key> playing_keys() {
  std::vector<playing_key> keys;
  for (const base_key& k : sequence_keys())
    for (const std::string& bytes : {k.plain, k.with(k, 2), k.with(k, 5), k.with(k, 3)})
      if (note_of(bytes) != "-") keys.push_back({bytes, freq_of(note_of(bytes))});
  for (char c = '!'; c <= '~'; ++c) {
    const std::string bytes = std::string("\x1b") + c;
    if (c >= 'A' && c <= 'Z') continue;
    if (note_of(bytes) != "-") keys.push_back({bytes, freq_of(note_of(bytes))});
  }
  return keys;
}

// The tables hold in the program itself: each of their keys, typed in play
// mode, starts its note's tone.
TEST(DocsKeys, ThePlayModeOfTheProgramPlaysTheTablesNotes) {
  std::string trace = ::testing::TempDir() + "docs_keys_trace.XXXXXX";
  const int fd = mkstemp(trace.data());
  ASSERT_GE(fd, 0);
  close(fd);
  testing_support::pty_session s(
      PROGRAM_DIR "/tonarela",
      {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}, {"TONARELLO_TRACE", trace}});
  ASSERT_TRUE(s.settle());
  s.send("x");
  ASSERT_TRUE(s.settle());
  s.send("\r");
  ASSERT_TRUE(s.settle());
  const std::vector<playing_key> keys = playing_keys();
  std::vector<std::string> want;
  for (const playing_key& k : keys) {
    s.send(k.bytes);
    ASSERT_TRUE(s.settle());
    want.push_back("sound " + std::to_string(k.freq_hz));
  }
  std::vector<std::string> got;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(" tonarela sound ");
    if (at != std::string::npos) got.push_back(line.substr(at + 10));
  }
  std::remove(trace.c_str());
  EXPECT_EQ(got, want);
  EXPECT_GT(keys.size(), 40u);
}

TEST(DocsKeys, TheDecoderGivesTheNotesOfTheEdgeCases) {
  const std::string tables = "\n" + derived_tables();
  for (const char* row :
       {"Down C5 ", "Right F#3 ", "Left G3 ", "End B4 ", "F1 B3 ", "F10 D3 ", "Alt+N C#4"})
    EXPECT_NE(tables.find(std::string("\n") + row), std::string::npos) << row << " in" << tables;
  // Up, Home and F2 alone play nothing, as on a PC; Up and F11 nothing at all.
  for (const char* row : {"Home - ", "F2 - "})
    EXPECT_NE(tables.find(std::string("\n") + row), std::string::npos) << row << " in" << tables;
  for (const char* name : {"\nUp ", "\nF11 "})
    EXPECT_EQ(tables.find(name), std::string::npos) << name << " in" << tables;
}

TEST(DocsKeys, TheReadmeTablesAreTheDecodersAndTheNoteKeys) {
  EXPECT_EQ(readme_tables("keys without a character code"), derived_tables());
}

TEST(DocsKeys, TheManualTablesAreTheDecodersAndTheNoteKeys) {
  EXPECT_EQ(manual_tables("keys without a character code"), derived_tables());
}

// The key a MIDI note plays, upper case as the documents write keys.
std::string midi_key_shown(int note) {
  const int code = tonarello::midi_note_key(note);
  return code == tonarello::no_key
             ? "?"
             : std::string(1, static_cast<char>(tonarello::to_upper_code(code)));
}

// "C S - S Q P P" rows, one for each note of the octave: the key every
// lower octave plays, the key of the note in octaves 2 to 5 where the
// chart has it (middle C, MIDI note 60, is C4), and the key every higher
// octave plays.
std::string derived_midi_table() {
  static const char* const names[] = {"C",  "C#", "D",  "D#", "E",  "F",
                                      "F#", "G",  "G#", "A",  "A#", "B"};
  std::string out;
  for (int pitch_class = 0; pitch_class < 12; ++pitch_class) {
    std::string row = std::string(names[pitch_class]) + " " + midi_key_shown(pitch_class);
    for (int octave = 2; octave <= 5; ++octave) {
      const int note = 12 * (octave + 1) + pitch_class;
      const std::string name = names[pitch_class] + std::to_string(octave);
      bool in_chart = false;
      for (const auto& k : kNoteKeys)
        in_chart = in_chart || (name == k.note && midi_key_shown(note)[0] == k.key);
      row += " " + (in_chart ? midi_key_shown(note) : "-");
    }
    int highest = pitch_class;
    while (highest + 12 <= 127) highest += 12;
    out += row + " " + midi_key_shown(highest) + "\n";
  }
  return out;
}

TEST(DocsKeys, TheMidiTablesAreTheMidiMappings) {
  const std::string derived = derived_midi_table();
  EXPECT_NE(derived.find("C S - S Q P P\n"), std::string::npos) << derived;
  EXPECT_EQ(readme_tables("MIDI notes and their keys"), derived);
  EXPECT_EQ(manual_tables("MIDI notes and their keys"), derived);
}

}  // namespace

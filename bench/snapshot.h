// A screen as the terminal showed it: 80x25 characters with their PC colours
// and the cursor. The bench takes one after each step of a recorded session
// and hands the sequence to the ncurses replay as a text file: per screen a
// line "screen ROW COL" (1-based cursor), then 25 lines of characters, 25 of
// foreground and 25 of background colour digits (0-9a-f, '.' for the
// terminal's default).
#pragma once

#include <array>
#include <cstdio>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

constexpr int snapshot_rows = 25;
constexpr int snapshot_cols = 80;

struct snapshot {
  std::array<std::string, snapshot_rows> chars;  // one byte per cell, ASCII
  std::array<std::string, snapshot_rows> fg;     // colour digits
  std::array<std::string, snapshot_rows> bg;
  int cursor_row = 1;
  int cursor_col = 1;
};

inline char colour_digit(int pc_colour) {
  if (pc_colour < 0 || pc_colour > 15) return '.';
  return "0123456789abcdef"[pc_colour];
}

inline int colour_of_digit(char d) {
  if (d >= '0' && d <= '9') return d - '0';
  if (d >= 'a' && d <= 'f') return d - 'a' + 10;
  return -1;
}

inline void write_snapshots(std::ostream& out, const std::vector<snapshot>& screens) {
  for (const snapshot& s : screens) {
    out << "screen " << s.cursor_row << ' ' << s.cursor_col << '\n';
    for (const auto& row : s.chars) out << row << '\n';
    for (const auto& row : s.fg) out << row << '\n';
    for (const auto& row : s.bg) out << row << '\n';
  }
}

inline std::vector<snapshot> read_snapshots(std::istream& in) {
  std::vector<snapshot> screens;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("screen ", 0) != 0) break;
    snapshot s;
    if (std::sscanf(line.c_str(), "screen %d %d", &s.cursor_row, &s.cursor_col) != 2) break;
    bool complete = true;
    for (auto* rows : {&s.chars, &s.fg, &s.bg})
      for (std::string& row : *rows) {
        if (!std::getline(in, row)) complete = false;
        row.resize(snapshot_cols, ' ');
      }
    if (!complete) break;
    screens.push_back(s);
  }
  return screens;
}

}  // namespace bench

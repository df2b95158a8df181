// Draws a recorded sequence of screens with ncurses, one refresh per screen,
// so that the bench can count what ncurses writes to a terminal for the same
// screens the console drew. Every cell is put with its own colour pair; what
// ncurses sends is up to its own optimisation (only changed cells, its
// choice of cursor moves, colour changes and scrolls).
#include <curses.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "snapshot.h"

namespace {

// PC colour numbers are BGR-ordered, curses' RGB-ordered; -1 is the default.
short curses_colour(int pc) {
  static const short swap[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  if (pc < 0) return -1;
  return static_cast<short>((pc & 8) | swap[pc & 7]);
}

}  // namespace

int main(int argc, char** argv) {
  const bool flush_once = argc == 3 && std::string(argv[1]) == "--flush-once";
  if (argc != 2 && !flush_once) {
    std::fprintf(stderr, "usage: ncurses_replay [--flush-once] SNAPSHOTS\n");
    return 2;
  }
  const char* file = argv[argc - 1];
  std::ifstream in(file);
  const std::vector<bench::snapshot> screens = bench::read_snapshots(in);
  if (screens.empty()) {
    std::fprintf(stderr, "ncurses_replay: no screens in %s\n", file);
    return 1;
  }
  SCREEN* term = newterm(nullptr, stdout, stdin);
  if (!term) return 1;
  set_term(term);
  cbreak();
  noecho();
  start_color();
  use_default_colors();
  if (flush_once) {
    // Until the screen has once been left and resumed, this ncurses (6.4)
    // flushes its output after every cursor move, a write per changed row.
    // Leaving and resuming once costs a few bytes and gives one write per
    // refresh from then on: the fewest writes ncurses can be brought to.
    endwin();
    refresh();
  }
  std::map<int, short> pairs;  // (fg + 1) * 32 + bg + 1 -> pair number
  auto pair_for = [&](int fg, int bg) {
    const int key = (fg + 1) * 32 + bg + 1;
    auto it = pairs.find(key);
    if (it != pairs.end()) return it->second;
    const short number = static_cast<short>(pairs.size() + 1);
    init_pair(number, curses_colour(fg), curses_colour(bg));
    pairs.emplace(key, number);
    return number;
  };
  for (const bench::snapshot& s : screens) {
    for (int r = 0; r < bench::snapshot_rows; ++r) {
      for (int c = 0; c < bench::snapshot_cols; ++c) {
        const int fg = bench::colour_of_digit(s.fg[r][c]);
        const int bg = bench::colour_of_digit(s.bg[r][c]);
        attrset(COLOR_PAIR(pair_for(fg, bg)));
        // The bottom right cell cannot be written without scrolling; ncurses
        // draws it all the same and reports ERR.
        mvaddch(r, c, static_cast<chtype>(static_cast<unsigned char>(s.chars[r][c])));
      }
    }
    move(s.cursor_row - 1, s.cursor_col - 1);
    refresh();
  }
  // Up until the bench has looked at the screen.
  char byte = 0;
  ssize_t ignored = read(0, &byte, 1);
  (void)ignored;
  endwin();
  delscreen(term);
  return 0;
}

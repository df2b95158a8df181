/*
 * Turns a strace log into screens in two steps: the quoted payloads are decoded back to raw bytes,
 * then fed in order to one libvterm terminal that is read out cell by cell after each write.
 * Terminal state carries over between writes, so a frame shows all that was drawn so far and the
 * list has to start where the program's output starts. A log line that does not parse is left out
 * without an error.
 */
#include "frames.h"

#include <vterm.h>

#include <cstring>
#include <fstream>

#include "support/pty_session.h"

namespace bench {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strace's quoted string, every byte as \xHH under -xx.
bool decode_quoted(const std::string& line, size_t open_quote, std::string& out) {
  // Bytes are appended as they are decoded, so after a false return (a bad hex digit or no closing
  // quote) out may hold part of a payload and has to be dropped.
  for (size_t i = open_quote + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') return true;
    if (c != '\\' || i + 1 >= line.size()) {
      out += c;
      continue;
    }
    const char e = line[++i];
    if (e == 'x' && i + 2 < line.size()) {
      const int hi = hex_digit(line[i + 1]);
      const int lo = hex_digit(line[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For \x1b, hi is 1 and lo is 11, giving 1 * 16 + 11 = 27, the escape byte.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else if (e == 'r') {
      out += '\r';
    } else {
      out += e;  // \" and \\ stand for themselves
    }
  }
  return false;
}

// -1 covers both the terminal's default colour and a colour given as RGB, which has no palette
// index to translate.
int pc_colour(const VTermColor& c, bool foreground) {
  if (!VTERM_COLOR_IS_INDEXED(&c)) return -1;
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
  return testing_support::pc_from_ansi(c.indexed.idx);
}

}  // namespace

std::vector<std::string> strace_write_payloads(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    const size_t call = line.find(" write(");
    if (call == std::string::npos) continue;
    // " write(" is 7 characters long, so this points at the descriptor. A "write resumed" line has
    // no such text and is passed over.
    const int fd = std::atoi(line.c_str() + call + 7);
    if (fd != 1 && fd != 2) continue;
    const size_t quote = line.find('"', call);
    if (quote == std::string::npos) continue;
    std::string bytes;
    if (decode_quoted(line, quote, bytes)) out.push_back(bytes);
  }
  return out;
}

std::vector<snapshot> frames_of(const std::vector<std::string>& writes) {
  std::vector<snapshot> frames;
  VTerm* vt = vterm_new(snapshot_rows, snapshot_cols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  VTermState* state = vterm_obtain_state(vt);
  for (const std::string& w : writes) {
    vterm_input_write(vt, w.data(), w.size());
    snapshot shot;
    for (int r = 0; r < snapshot_rows; ++r) {
      for (int c = 0; c < snapshot_cols; ++c) {
        VTermScreenCell cell;
        std::memset(&cell, 0, sizeof cell);
        vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
        const uint32_t ch = cell.chars[0];
        // Each cell adds exactly one character, whatever it holds, so a string index is also a
        // column.
        shot.chars[r] += ch == 0 ? ' ' : (ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?');
        shot.fg[r] += colour_digit(pc_colour(cell.fg, true));
        shot.bg[r] += colour_digit(pc_colour(cell.bg, false));
      }
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    // libvterm counts rows and columns from 0, a snapshot from 1: the top left corner is 1, 1.
    shot.cursor_row = cursor.row + 1;
    shot.cursor_col = cursor.col + 1;
    frames.push_back(shot);
  }
  vterm_free(vt);
  return frames;
}

}  // namespace bench

/*
 * Models a terminal of limited abilities: it takes the bytes a program writes and keeps the
 * resulting grid of cells, along with a readable list of the escape sequences met. Bytes enter
 * through feed, a state machine that prints plain characters and hands complete control sequences
 * to csi, which moves the cursor, erases, scrolls or changes colours. Cursor, margins, colours and
 * the pending wrap are shared by all of these. Rows and columns count from 0 inside, but from 1 in
 * the public lookups.
 */
#include "lean_terminal.h"

#include "pty_session.h"

namespace testing_support {

lean_terminal::lean_terminal(const lean_options& options)
    : options_(options),
      cells_(options.rows, std::vector<lean_cell>(options.cols)),
      touched_(options.rows, std::vector<bool>(options.cols, false)),
      bottom_(options.rows - 1) {}

// Takes the column first and counts from 1, so cell(1, 1) is cells_[0][0]. There is no range
// check.
const lean_cell& lean_terminal::cell(int col, int row) const { return cells_[row - 1][col - 1]; }

bool lean_terminal::touched(int col, int row) const { return touched_[row - 1][col - 1]; }

// With bce an erased cell takes the current background, so the result depends on the colours set
// before the erase.
lean_cell lean_terminal::blank() const {
  lean_cell c;
  if (options_.bce) c.bg = bg_;
  return c;
}

// The touched mark is not removed when a cell is later blanked. A space on the default background
// (-1) does not set it.
void lean_terminal::set(int row, int col, const lean_cell& c) {
  cells_[row][col] = c;
  if (c.ch != ' ' || c.bg != -1) touched_[row][col] = true;
}

// Both ends are included, and a to_col past the right edge stops at the last column.
void lean_terminal::erase(int row, int from_col, int to_col) {
  for (int c = from_col; c <= to_col && c < options_.cols; ++c) set(row, c, blank());
}

// A positive count moves the lines up, a negative one down; rows outside top to bottom stay as
// they are. A count beyond the height is cut to it, which blanks the whole range.
void lean_terminal::scroll(int top, int bottom, int count) {
  const int rows = bottom - top + 1;
  if (count > rows) count = rows;
  if (count < -rows) count = -rows;
  if (count > 0) {
    // Going from the top down reads each source row before it is overwritten. With top 0, bottom 4
    // and count 2, rows 0 to 2 take rows 2 to 4, and rows 3 and 4 become blank.
    for (int r = top; r <= bottom; ++r)
      for (int c = 0; c < options_.cols; ++c)
        set(r, c, r + count <= bottom ? cells_[r + count][c] : blank());
  } else if (count < 0) {
    // Moving down needs the opposite order for the same reason.
    for (int r = bottom; r >= top; --r)
      for (int c = 0; c < options_.cols; ++c)
        set(r, c, r + count >= top ? cells_[r + count][c] : blank());
  }
}

// Scrolling happens just at the bottom margin. Below the margin the cursor moves down until the
// last screen row and then stays there; the column does not change.
void lean_terminal::line_feed() {
  pending_wrap_ = false;
  if (row_ == bottom_)
    scroll(top_, bottom_, 1);
  else if (row_ < options_.rows - 1)
    ++row_;
}

// A character in the last column leaves the cursor there and only notes the wrap. In 80 columns
// the character at column 79 scrolls nothing; the next one printed goes to column 0 of the
// following line.
void lean_terminal::print(unsigned char ch) {
  if (pending_wrap_) {
    col_ = 0;
    line_feed();
  }
  lean_cell c;
  c.ch = static_cast<char>(ch);
  c.bg = bg_;
  // Bold turns colours 0 to 7 into 8 to 15, so 4 becomes 12. The default colour, -1, is left
  // alone.
  c.fg = (fg_ >= 0 && fg_ < 8 && bold_) ? fg_ | 8 : fg_;
  set(row_, col_, c);
  if (col_ == options_.cols - 1)
    pending_wrap_ = true;
  else
    ++col_;
}

// Parameters apply from left to right, so a 0 in the middle undoes those before it and not those
// after.
void lean_terminal::sgr(const std::vector<int>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const int p = params[i];
    if (p == 0) {
      fg_ = bg_ = -1;
      bold_ = false;
    } else if (p == 1) {
      bold_ = true;
    } else if (p == 22) {
      bold_ = false;
    } else if (p >= 30 && p <= 37) {
      fg_ = pc_from_ansi(p - 30);
    } else if (p == 39) {
      fg_ = -1;
    } else if (p >= 40 && p <= 47) {
      bg_ = pc_from_ansi(p - 40);
    } else if (p == 49) {
      bg_ = -1;
    } else if (p >= 90 && p <= 97) {
      fg_ = pc_from_ansi(p - 90 + 8);
    } else if (p >= 100 && p <= 107) {
      bg_ = pc_from_ansi(p - 100);
    } else if ((p == 38 || p == 48) && i + 1 < params.size()) {
      // Indexed or RGB colours are not what these terminals are sent;
      // skipped, so that they show as a mismatch.
      i += params[i + 1] == 5 ? 2 : 4;
    }
  }
}

void lean_terminal::csi(char priv, const std::vector<int>& params, char final_byte) {
  // A missing parameter and a 0 both give the fallback, so a move by 0 moves by 1.
  const auto arg = [&](size_t i, int fallback) {
    return i < params.size() && params[i] > 0 ? params[i] : fallback;
  };
  const auto clamp_row = [&](int r) {
    return r < 0 ? 0 : r >= options_.rows ? options_.rows - 1 : r;
  };
  const auto clamp_col = [&](int c) {
    return c < 0 ? 0 : c >= options_.cols ? options_.cols - 1 : c;
  };
  if (priv != 0) return;  // private modes change nothing drawn here
  switch (final_byte) {
    case 'H':
    case 'f':
      // Positions arrive counting from 1; both are clamped to the screen, not to the scroll
      // margins.
      row_ = clamp_row(arg(0, 1) - 1);
      col_ = clamp_col(arg(1, 1) - 1);
      break;
    case 'A':
      row_ = clamp_row(row_ - arg(0, 1));
      break;
    case 'B':
      row_ = clamp_row(row_ + arg(0, 1));
      break;
    case 'C':
      col_ = clamp_col(col_ + arg(0, 1));
      break;
    case 'D':
      col_ = clamp_col(col_ - arg(0, 1));
      break;
    case 'G':
    case '`':
      col_ = clamp_col(arg(0, 1) - 1);
      break;
    case 'd':
      row_ = clamp_row(arg(0, 1) - 1);
      break;
    case 'J': {
      // Read directly and not through arg, since 0 is a meaning of its own here: from the cursor
      // to the end.
      const int how = params.empty() ? 0 : params[0];
      if (how == 0) {
        erase(row_, col_, options_.cols - 1);
        for (int r = row_ + 1; r < options_.rows; ++r) erase(r, 0, options_.cols - 1);
      } else if (how == 1) {
        for (int r = 0; r < row_; ++r) erase(r, 0, options_.cols - 1);
        erase(row_, 0, col_);
      } else {
        for (int r = 0; r < options_.rows; ++r) erase(r, 0, options_.cols - 1);
      }
      break;
    }
    case 'K': {
      const int how = params.empty() ? 0 : params[0];
      if (how == 0) erase(row_, col_, options_.cols - 1);
      if (how == 1) erase(row_, 0, col_);
      if (how == 2) erase(row_, 0, options_.cols - 1);
      break;
    }
    case 'X':
      // Returning here makes the sequence do nothing, as on a terminal that lacks it; feed has
      // still recorded it.
      if (!options_.ech) return;
      erase(row_, col_, col_ + arg(0, 1) - 1);
      break;
    case 'S':
      if (!options_.scroll_up) return;
      scroll(top_, bottom_, arg(0, 1));
      break;
    case 'T':
      if (!options_.scroll_up) return;
      scroll(top_, bottom_, -arg(0, 1));
      break;
    case 'L':
      // Inserting lines is a downward scroll of the part from the cursor's row to the bottom
      // margin. Outside the margins it does nothing.
      if (row_ >= top_ && row_ <= bottom_) scroll(row_, bottom_, -arg(0, 1));
      break;
    case 'M':
      if (row_ >= top_ && row_ <= bottom_) scroll(row_, bottom_, arg(0, 1));
      break;
    // Without parameters the region is the whole screen: 0 to 23 for 24 rows. A region of fewer
    // than two rows, or one past the screen, keeps the old margins, yet the cursor still goes
    // home.
    case 'r': {
      const int top = arg(0, 1) - 1;
      const int bottom = arg(1, options_.rows) - 1;
      if (top < bottom && bottom < options_.rows) {
        top_ = top;
        bottom_ = bottom;
      }
      row_ = col_ = 0;
      break;
    }
    case 'm':
      sgr(params.empty() ? std::vector<int>{0} : params);
      break;
    case 's':
      saved_col_ = col_;
      saved_row_ = row_;
      break;
    case 'u':
      col_ = saved_col_;
      row_ = saved_row_;
      break;
    default:
      return;  // lacking it, the terminal ignores it
  }
  // Reached by the sequences acted on above; those left through return keep a pending wrap.
  pending_wrap_ = false;
}

// The mode and the partial sequence are members, so a sequence split between two calls is carried
// on correctly.
void lean_terminal::feed(const std::string& bytes) {
  for (const char byte : bytes) {
    const unsigned char ch = static_cast<unsigned char>(byte);
    switch (mode_) {
      case mode::ground:
        if (ch == 0x1b) {
          mode_ = mode::escape;
          seq_.clear();
        } else if (ch == '\r') {
          col_ = 0;
          pending_wrap_ = false;
        } else if (ch == '\n' || ch == '\v' || ch == '\f') {
          line_feed();
        } else if (ch == '\b') {
          if (col_ > 0) --col_;
          pending_wrap_ = false;
        } else if (ch >= 0x20 && ch < 0x7f) {
          print(ch);
        }
        break;
      case mode::escape:
        if (ch == '[') {
          mode_ = mode::csi;
          break;
        }
        if (ch == '(' || ch == ')') {
          mode_ = mode::charset;
          // The byte that names the character set comes next and is swallowed by the charset mode,
          // so it is not in the record.
          sequences_.push_back(std::string("ESC ") + static_cast<char>(ch));
          break;
        }
        mode_ = mode::ground;
        sequences_.push_back(std::string("ESC ") + static_cast<char>(ch));
        if (ch == 'D') {
          line_feed();
        } else if (ch == 'E') {
          col_ = 0;
          line_feed();
        } else if (ch == 'M') {
          pending_wrap_ = false;
          // The mirror of a line feed: at the top margin the region scrolls down, elsewhere the
          // cursor goes up.
          if (row_ == top_)
            scroll(top_, bottom_, -1);
          else if (row_ > 0)
            --row_;
        } else if (ch == '7') {
          saved_col_ = col_;
          saved_row_ = row_;
        } else if (ch == '8') {
          col_ = saved_col_;
          row_ = saved_row_;
        }
        break;
      case mode::charset:
        mode_ = mode::ground;
        break;
      case mode::csi:
        // Bytes in this range end the sequence; anything else is collected in seq_ until one
        // comes.
        if (ch >= 0x40 && ch <= 0x7e) {
          mode_ = mode::ground;
          char priv = 0;
          std::string body = seq_;
          if (!body.empty() &&
              (body[0] == '?' || body[0] == '>' || body[0] == '<' || body[0] == '=')) {
            priv = body[0];
            body.erase(0, 1);
          }
          std::vector<int> params;
          std::string readable = "CSI";
          if (priv) readable += std::string(" ") + priv;
          if (!body.empty()) {
            int value = 0;
            bool any = false;
            // The added ";" flushes the last number. "5;;7" gives 5, 0, 7, while an empty body
            // gives no parameters at all.
            for (const char c : body + ";") {
              if (c >= '0' && c <= '9') {
                value = value * 10 + (c - '0');
                any = true;
              } else if (c == ';' || c == ':') {
                params.push_back(any ? value : 0);
                readable += " " + std::to_string(any ? value : 0);
                value = 0;
                any = false;
              } else {
                readable += std::string(" ") + c;  // an intermediate byte
              }
            }
          }
          readable += std::string(" ") + static_cast<char>(ch);
          // Recorded before it is acted on, so ignored sequences are listed too. ESC [ ? 25 l is
          // kept as "CSI ? 25 l".
          sequences_.push_back(readable);
          csi(priv, params, static_cast<char>(ch));
        } else {
          seq_ += static_cast<char>(ch);
        }
        break;
    }
  }
}

}  // namespace testing_support

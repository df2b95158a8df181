// The screen model fed arbitrary sequences of window, gotoxy, textcolor,
// textbackground, clrscr and write, checked after every call against a
// plain model of the same rules kept here, and from time to time drawn
// through the encoder into libvterm, whose cells must then show the model.
//
// Input: three bytes of start state (cursor column, cursor row, a seed for
// the cells' colours), one flag byte (bit 0: the terminal starts cleared,
// as after the first clrscr, rather than unknown), then operations, each an
// opcode byte (low three bits) and its arguments:
//   0 window     four bytes, mapped to -3..86 / -3..28
//   1 gotoxy     two bytes, mapped likewise
//   2 textcolor  one byte, sign-extended
//   3 textbackground  one byte, sign-extended
//   4 clrscr
//   5 write      a length byte, then that many bytes of text
//   6 frame      encode the changes and feed them to the terminal
//   7 extreme    a sub-op byte: window, gotoxy, textcolor or textbackground
//                with 32-bit arguments, or a child program moving the
//                shared cursor anywhere on the screen
#include <vterm.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "render.h"
#include "screen.h"

namespace {

using tonarello::attribute;
using tonarello::cell;
using tonarello::colour_default;
using tonarello::screen_cells;
using tonarello::screen_cols;
using tonarello::screen_pos;
using tonarello::screen_rows;
using tonarello::scroll_op;

[[noreturn]] void fail(const char* what, int a = 0, int b = 0) {
  std::fprintf(stderr, "screen_fuzz: %s (%d, %d)\n", what, a, b);
  std::abort();
}

class input {
 public:
  input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return static_cast<int32_t>(v);
  }
  // Up to count bytes, fewer at the end of the input.
  size_t take(size_t count, const uint8_t*& bytes) {
    const size_t left = size_ - (pos_ < size_ ? pos_ : size_);
    if (count > left) count = left;
    bytes = data_ + pos_;
    pos_ += count;
    return count;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Coordinates a little beyond the screen on every side, so that both valid
// and rejected windows and positions come up often.
int col_arg(uint8_t b) { return static_cast<int>(b % 90) - 3; }
int row_arg(uint8_t b) { return static_cast<int>(b % 32) - 3; }

// The rules as a PC's text console applies them, written out plainly.
// Coordinates 0-based, window corners inclusive.
struct reference {
  cell cells[screen_rows][screen_cols];
  int left = 0;
  int top = 0;
  int right = screen_cols - 1;
  int bottom = screen_rows - 1;
  int col = 0;
  int row = 0;
  attribute attr;
  // Set when a child program left the cursor outside this window.
  bool cursor_foreign = false;
  std::vector<scroll_op> scrolls;
  bool changed = false;

  void scroll() {
    for (int r = top; r < bottom; ++r)
      for (int c = left; c <= right; ++c) cells[r][c] = cells[r + 1][c];
    for (int c = left; c <= right; ++c) cells[bottom][c] = cell{' ', attr};
    scrolls.push_back(scroll_op{top, bottom, left, right, attr});
  }

  void line_feed() {
    if (row == bottom)
      scroll();
    else
      ++row;
  }

  void window(int l, int t, int r, int b) {
    if (l < 1 || t < 1 || r > screen_cols || b > screen_rows || r < l || b < t) return;
    left = l - 1;
    top = t - 1;
    right = r - 1;
    bottom = b - 1;
    col = left;
    row = top;
    cursor_foreign = false;
    changed = true;
  }

  void gotoxy(int c, int r) {
    // In 64 bits: the arguments may be anything an int holds.
    const int64_t to_col = int64_t{left} + c - 1;
    const int64_t to_row = int64_t{top} + r - 1;
    if (c < 1 || r < 1 || to_col > right || to_row > bottom) return;
    col = static_cast<int>(to_col);
    row = static_cast<int>(to_row);
    cursor_foreign = false;
    changed = true;
  }

  void textcolor(int c) { attr.fg = static_cast<uint8_t>(c & 15); }
  void textbackground(int c) { attr.bg = static_cast<uint8_t>(c & 7); }

  void clrscr() {
    for (int r = top; r <= bottom; ++r)
      for (int c = left; c <= right; ++c) cells[r][c] = cell{' ', attr};
    col = left;
    row = top;
    cursor_foreign = false;
    changed = true;
  }

  void write(const uint8_t* text, size_t length) {
    // Writing goes on from the nearest cell of the window to wherever a
    // child left the cursor.
    col = col < left ? left : (col > right ? right : col);
    row = row < top ? top : (row > bottom ? bottom : row);
    cursor_foreign = false;
    changed = true;
    for (size_t i = 0; i < length; ++i) {
      const uint8_t ch = text[i];
      if (ch == '\n') {
        line_feed();
      } else if (ch == '\r') {
        col = left;
      } else if (ch == '\a') {
        // The bell sounds; the screen stays as it is.
      } else if (ch == '\b') {
        if (col > left) --col;
      } else {
        cells[row][col] = cell{ch, attr};
        if (col == right) {
          col = left;
          line_feed();
        } else {
          ++col;
        }
      }
    }
  }
};

bool same_scroll(const scroll_op& a, const scroll_op& b) {
  return a.top == b.top && a.bottom == b.bottom && a.left == b.left && a.right == b.right &&
         a.fill == b.fill;
}

// PC colour number as libvterm shows it, -1 for the default colour.
int shown_colour(const VTermColor& c, bool foreground) {
  static const int ansi_to_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
  // The encoder sends palette colours only; anything else is a fault.
  if (!VTERM_COLOR_IS_INDEXED(&c)) return -2;
  return (c.indexed.idx & 8) | ansi_to_pc[c.indexed.idx & 7];
}

int model_colour(uint8_t c) { return c == colour_default ? -1 : c; }

class terminal {
 public:
  terminal() {
    vt_ = vterm_new(screen_rows, screen_cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~terminal() { vterm_free(vt_); }
  terminal(const terminal&) = delete;
  terminal& operator=(const terminal&) = delete;

  void feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  // The terminal must show every cell of the model and its cursor at target.
  void check(const screen_cells& model, screen_pos target) const {
    for (int r = 0; r < screen_rows; ++r) {
      for (int c = 0; c < screen_cols; ++c) {
        VTermScreenCell shown;
        std::memset(&shown, 0, sizeof shown);
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &shown);
        const cell& want = model.at[r][c];
        const uint32_t want_ch = (want.ch >= 0x20 && want.ch < 0x7F) ? want.ch : '?';
        const uint32_t shown_ch = shown.chars[0] == 0 ? ' ' : shown.chars[0];
        if (shown_ch != want_ch) fail("terminal shows another character", c, r);
        if (shown_colour(shown.bg, false) != model_colour(want.attr.bg))
          fail("terminal shows another background", c, r);
        // A blank's foreground cannot be seen.
        if (want_ch != ' ' && shown_colour(shown.fg, true) != model_colour(want.attr.fg))
          fail("terminal shows another foreground", c, r);
      }
    }
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    if (pos.col != target.col || pos.row != target.row)
      fail("terminal cursor elsewhere", pos.col, pos.row);
  }

 private:
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
};

void check(const tonarello::screen& scr, const screen_cells& cells, const reference& ref) {
  const screen_pos& cur = scr.cursor();
  if (scr.left() != ref.left || scr.top() != ref.top || scr.right() != ref.right ||
      scr.bottom() != ref.bottom)
    fail("window differs", scr.left(), scr.top());
  if (cur.col != ref.col || cur.row != ref.row) fail("cursor differs", cur.col, cur.row);
  if (!ref.cursor_foreign && (cur.col < scr.left() || cur.col > scr.right() ||
                              cur.row < scr.top() || cur.row > scr.bottom()))
    fail("cursor outside the window", cur.col, cur.row);
  if (scr.current_attribute() != ref.attr) fail("attribute differs");
  if (!tonarello::valid_attribute(scr.current_attribute())) fail("attribute out of range");
  static_assert(sizeof(cells.at) == sizeof(ref.cells), "the same cells");
  // Whole screen at once first: this runs after every call.
  if (std::memcmp(cells.at, ref.cells, sizeof ref.cells) != 0) {
    for (int r = 0; r < screen_rows; ++r)
      for (int c = 0; c < screen_cols; ++c)
        if (cells.at[r][c] != ref.cells[r][c]) fail("cell differs", c, r);
  }
  if (ref.changed && !scr.dirty()) fail("a change not marked dirty");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in(data, size);
  // The screen a program finds when it starts: colours from a seed, so that
  // the attribute it takes from the cell under the cursor shows.
  const int start_col = static_cast<int>(in.byte() % 86) - 3;
  const int start_row = static_cast<int>(in.byte() % 31) - 3;
  const uint8_t seed = in.byte();
  const uint8_t flags = in.byte();
  const bool start_cleared = (flags & 1) != 0;

  auto cells = std::make_unique<screen_cells>();
  auto ref = std::make_unique<reference>();
  for (int r = 0; r < screen_rows; ++r) {
    for (int c = 0; c < screen_cols; ++c) {
      const int fg = (seed + r * 3 + c) % 17;
      const int bg = (seed / 17 + r + c * 5) % 9;
      const cell start{' ', attribute{static_cast<uint8_t>(fg == 16 ? colour_default : fg),
                                      static_cast<uint8_t>(bg == 8 ? colour_default : bg)}};
      cells->at[r][c] = start;
      ref->cells[r][c] = start;
    }
  }
  screen_pos cursor{start_col, start_row};
  tonarello::screen scr(*cells, cursor);
  ref->col = start_col < 0 ? 0 : (start_col >= screen_cols ? screen_cols - 1 : start_col);
  ref->row = start_row < 0 ? 0 : (start_row >= screen_rows ? screen_rows - 1 : start_row);
  ref->attr = ref->cells[ref->row][ref->col].attr;
  check(scr, *cells, *ref);

  terminal term;
  auto view = std::make_unique<tonarello::terminal_view>();
  // Either the encoder knows nothing of the terminal and draws every cell,
  // or it has cleared it, as the first clrscr does, and draws differences.
  if (start_cleared) term.feed(tonarello::encode_clear_terminal(*view));
  // What the terminal lacks, from the same byte: the encoder must then do
  // without (the reference terminal has back-colour erase, so that stays).
  tonarello::render_options options;
  options.caps.ech = (flags & 2) == 0;
  options.caps.scroll_up = (flags & 4) == 0;
  options.caps.scroll_region = (flags & 8) == 0;

  while (!in.empty()) {
    const uint8_t op = in.byte() & 7;
    ref->changed = false;
    scr.clear_dirty();
    bool frame = false;
    switch (op) {
      case 0: {
        const int l = col_arg(in.byte());
        const int t = row_arg(in.byte());
        const int r = col_arg(in.byte());
        const int b = row_arg(in.byte());
        scr.window(l, t, r, b);
        ref->window(l, t, r, b);
        break;
      }
      case 1: {
        const int c = col_arg(in.byte());
        const int r = row_arg(in.byte());
        scr.gotoxy(c, r);
        ref->gotoxy(c, r);
        break;
      }
      case 2: {
        const int c = static_cast<int8_t>(in.byte());
        scr.textcolor(c);
        ref->textcolor(c);
        break;
      }
      case 3: {
        const int c = static_cast<int8_t>(in.byte());
        scr.textbackground(c);
        ref->textbackground(c);
        break;
      }
      case 4:
        scr.clrscr();
        ref->clrscr();
        break;
      case 5: {
        const uint8_t* bytes = nullptr;
        const size_t length = in.take(in.byte(), bytes);
        // A buffer of exactly the text, so that reading past it is caught.
        std::unique_ptr<char[]> text(new char[length]);
        if (length > 0) std::memcpy(text.get(), bytes, length);
        scr.write(text.get(), length);
        ref->write(bytes, length);
        break;
      }
      case 6:
        frame = true;
        break;
      default: {
        const uint8_t sub = in.byte() % 5;
        if (sub == 0) {
          const int l = in.word();
          const int t = in.word();
          const int r = in.word();
          const int b = in.word();
          scr.window(l, t, r, b);
          ref->window(l, t, r, b);
        } else if (sub == 1) {
          const int c = in.word();
          const int r = in.word();
          scr.gotoxy(c, r);
          ref->gotoxy(c, r);
        } else if (sub == 2) {
          const int c = in.word();
          scr.textcolor(c);
          ref->textcolor(c);
        } else if (sub == 3) {
          const int c = in.word();
          scr.textbackground(c);
          ref->textbackground(c);
        } else {
          // A child program ran and left the shared cursor anywhere.
          cursor.col = in.byte() % screen_cols;
          cursor.row = in.byte() % screen_rows;
          ref->col = cursor.col;
          ref->row = cursor.row;
          ref->cursor_foreign = true;
        }
        break;
      }
    }
    check(scr, *cells, *ref);

    if (frame) {
      const std::vector<scroll_op> scrolls = scr.take_scrolls();
      if (scrolls.size() != ref->scrolls.size())
        fail("scroll count differs", static_cast<int>(scrolls.size()),
             static_cast<int>(ref->scrolls.size()));
      for (size_t i = 0; i < scrolls.size(); ++i)
        if (!same_scroll(scrolls[i], ref->scrolls[i])) fail("scroll differs", static_cast<int>(i));
      ref->scrolls.clear();
      term.feed(tonarello::encode_frame(*cells, cursor, scrolls, *view, options));
      // The encoder's record of the terminal must be the model now.
      if (std::memcmp(view->cells.at, cells->at, sizeof cells->at) != 0)
        fail("encoder's view differs");
      term.check(*cells, cursor);
    }
  }
  return 0;
}

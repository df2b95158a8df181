#include "render.h"

#include <cstdio>

namespace tonarello {
namespace {

// PC colour numbers are ordered blue-green-red; ANSI's red-green-blue.
constexpr int pc_to_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The CGA palette, in PC colour order (brown is AA5500, not dark yellow).
constexpr unsigned cga_rgb[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                  0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                  0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

void append_int(std::string& out, int value) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%d", value);
  out.append(buf, static_cast<size_t>(n));
}

std::string rgb_params(bool foreground, unsigned rgb) {
  std::string s = foreground ? "38;2;" : "48;2;";
  append_int(s, static_cast<int>((rgb >> 16) & 0xFF));
  s += ';';
  append_int(s, static_cast<int>((rgb >> 8) & 0xFF));
  s += ';';
  append_int(s, static_cast<int>(rgb & 0xFF));
  return s;
}

bool bright(uint8_t fg) { return fg != colour_default && fg >= 8; }

std::string fg_params(uint8_t fg, colour_support colours, bool truecolor) {
  if (fg == colour_default) return "39";
  if (truecolor) return rgb_params(true, cga_rgb[fg & 15]);
  std::string s;
  const bool high = fg >= 8 && colours == colour_support::bright;
  append_int(s, (high ? 90 : 30) + pc_to_ansi[fg & 7]);
  return s;
}

std::string bg_params(uint8_t bg, bool truecolor) {
  if (bg == colour_default) return "49";
  if (truecolor) return rgb_params(false, cga_rgb[bg & 7]);
  std::string s;
  append_int(s, 40 + pc_to_ansi[bg & 7]);
  return s;
}

// Bold stands for brightness only where SGR 90-97 cannot be relied on.
bool uses_bold(const attribute& attr, colour_support colours, bool truecolor) {
  return colours == colour_support::bold_bright && !truecolor && bright(attr.fg);
}

// What a terminal without colours shows: everything in its own colours.
attribute shown_attribute(const attribute& attr, colour_support colours) {
  return colours == colour_support::none ? attribute{} : attr;
}

class frame_writer {
 public:
  frame_writer(std::string& out, terminal_view& view, const render_options& options)
      : out_(out), view_(view), options_(options) {}

  void set_pen(const attribute& attr) {
    if (view_.pen_known && view_.pen == attr) return;
    const colour_support colours = options_.caps.colours;
    const bool truecolor = options_.truecolor;
    out_ += "\x1b[";
    if (!view_.pen_known || colours == colour_support::none ||
        uses_bold(attr, colours, truecolor) != uses_bold(view_.pen, colours, truecolor)) {
      // From a reset pen: the only way to end bold that every terminal has.
      out_ += '0';
      const std::string params = sgr_params(attr, colours, truecolor);
      if (!params.empty()) out_ += ';' + params;
    } else if (view_.pen.fg != attr.fg && view_.pen.bg != attr.bg) {
      out_ += fg_params(attr.fg, colours, truecolor) + ";" + bg_params(attr.bg, truecolor);
    } else if (view_.pen.fg != attr.fg) {
      out_ += fg_params(attr.fg, colours, truecolor);
    } else {
      out_ += bg_params(attr.bg, truecolor);
    }
    out_ += 'm';
    view_.pen = attr;
    view_.pen_known = 1;
  }

  void move_to(int row, int col) {
    if (view_.cursor_known && view_.cursor.row == row && view_.cursor.col == col) return;
    std::string cup = "\x1b[";
    if (row != 0 || col != 0) {
      append_int(cup, row + 1);
      if (col != 0) {
        cup += ';';
        append_int(cup, col + 1);
      }
    }
    cup += 'H';
    if (view_.cursor_known && view_.cursor.row == row && view_.cursor.col < col) {
      // Forward on the same row: CUF, or nothing cheaper than CUP.
      std::string cuf = "\x1b[";
      const int n = col - view_.cursor.col;
      if (n > 1) append_int(cuf, n);
      cuf += 'C';
      if (cuf.size() < cup.size()) cup = cuf;
    } else if (view_.cursor_known && view_.cursor.row == row && col == 0) {
      cup = "\r";
    }
    out_ += cup;
    view_.cursor = {col, row};
    view_.cursor_known = 1;
  }

  void put(int row, int col, const cell& c) {
    move_to(row, col);
    set_pen(c.attr);
    const unsigned char ch = c.ch;
    out_ += (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : '?';
    view_.cells.at[row][col] = c;
    if (col + 1 >= options_.term_cols) {
      // The terminal now holds a pending wrap at its last column; only an
      // explicit move says where the cursor really is.
      view_.cursor_known = 0;
    } else {
      view_.cursor.col = col + 1;
    }
  }

  // Whether the terminal can erase to this blank: with its own erase, and
  // where that fills in the pen's background or the blank has none.
  bool can_erase(const cell& blank) const {
    return options_.caps.ech && (options_.caps.bce || blank.attr.bg == colour_default);
  }

  // Erases count cells from (row, col) in the pen's background, without
  // moving the cursor.
  void erase(int row, int col, int count, const cell& blank) {
    move_to(row, col);
    set_pen(blank.attr);
    out_ += "\x1b[";
    if (count > 1) append_int(out_, count);
    out_ += 'X';
    for (int i = 0; i < count; ++i) view_.cells.at[row][col + i] = blank;
  }

 private:
  std::string& out_;
  terminal_view& view_;
  const render_options& options_;
};

// Blank cells erased with ECH must show exactly what the model has: a blank
// in the pen's background. With a default foreground that is what any
// terminal shows for an erased cell; with a colour foreground the blank looks
// the same, and the model only tracks it for the next write.
bool is_blank(const cell& c) { return c.ch == ' '; }

int count_diffs(const screen_cells& a, const screen_cells& b, int top, int bottom) {
  int n = 0;
  for (int r = top; r <= bottom; ++r)
    for (int c = 0; c < screen_cols; ++c) n += a.at[r][c] != b.at[r][c];
  return n;
}

void shift_rows(screen_cells& cells, int top, int bottom, int count, const attribute& fill) {
  for (int r = top; r <= bottom; ++r)
    for (int c = 0; c < screen_cols; ++c)
      cells.at[r][c] = (r + count <= bottom) ? cells.at[r + count][c] : cell{' ', fill};
}

// Replays window scrolls with the terminal's scroll region when every scroll
// since the last frame was of one full-width band and that saves repainting.
void replay_scrolls(const screen_cells& model, const std::vector<scroll_op>& scrolls,
                    terminal_view& view, std::string& out, frame_writer& writer,
                    const render_options& options) {
  if (scrolls.empty() || !view.cells_known || !options.caps.scroll_region) return;
  const scroll_op& first = scrolls.front();
  if (first.left != 0 || first.right != screen_cols - 1 || first.bottom <= first.top) return;
  const int rows = options.term_rows < screen_rows ? options.term_rows : screen_rows;
  if (first.bottom >= rows) return;
  for (const scroll_op& s : scrolls)
    if (s.top != first.top || s.bottom != first.bottom || s.left != first.left ||
        s.right != first.right)
      return;
  const int band = first.bottom - first.top + 1;
  const int count =
      static_cast<int>(scrolls.size()) < band ? static_cast<int>(scrolls.size()) : band;
  // The rows scrolled in are blank in the pen's background only where the
  // terminal has back-colour erase, and then across its whole width: in a
  // terminal wider than the screen that would colour cells outside it. There
  // the scroll is made with the default colours, and the new rows are
  // painted afterwards like any other change.
  const bool fill_shows = options.caps.bce && options.term_cols <= screen_cols;
  const attribute fill =
      fill_shows ? shown_attribute(scrolls.back().fill, options.caps.colours) : attribute{};
  screen_cells shifted = view.cells;
  shift_rows(shifted, first.top, first.bottom, count, fill);
  const int before = count_diffs(model, view.cells, first.top, first.bottom);
  const int after = count_diffs(model, shifted, first.top, first.bottom);
  // The scroll costs about the price of repainting a dozen cells.
  if (after + 12 >= before) return;
  writer.set_pen(fill);
  out += "\x1b[";
  append_int(out, first.top + 1);
  out += ';';
  append_int(out, first.bottom + 1);
  out += 'r';
  // Setting the margins homes the cursor.
  view.cursor = {0, 0};
  view.cursor_known = 1;
  if (options.caps.scroll_up) {
    out += "\x1b[";
    if (count > 1) append_int(out, count);
    out += 'S';
  } else {
    // Without SU (the Linux console has none): a line feed at the bottom
    // margin, which every VT100 descendant scrolls the region with.
    writer.move_to(first.bottom, 0);
    out.append(static_cast<size_t>(count), '\n');
  }
  out += "\x1b[r";
  view.cursor = {0, 0};
  view.cursor_known = 1;
  view.cells = shifted;
}

}  // namespace

bool terminal_view_valid(const terminal_view& v) {
  return valid_cells(v.cells) && valid_attribute(v.pen) && valid_pos(v.cursor) &&
         v.cells_known <= 1 && v.pen_known <= 1 && v.cursor_known <= 1;
}

std::string sgr_params(const attribute& attr, colour_support colours, bool truecolor) {
  if (colours == colour_support::none) return "";
  std::string s = uses_bold(attr, colours, truecolor) ? "1;" : "";
  return s + fg_params(attr.fg, colours, truecolor) + ";" + bg_params(attr.bg, truecolor);
}

std::string encode_clear_terminal(terminal_view& view) {
  for (auto& row : view.cells.at)
    for (auto& c : row) c = cell{};
  view.cells_known = 1;
  view.pen = attribute{};
  view.pen_known = 1;
  view.cursor = {0, 0};
  view.cursor_known = 1;
  return "\x1b[0m\x1b[H\x1b[2J";
}

std::string encode_frame(const screen_cells& model, screen_pos target,
                         const std::vector<scroll_op>& scrolls, terminal_view& view,
                         const render_options& options) {
  std::string out;
  frame_writer writer(out, view, options);
  // A terminal without colours shows everything in its own: the model is
  // drawn as it would look there.
  const screen_cells* shown = &model;
  screen_cells plain;
  if (options.caps.colours == colour_support::none) {
    for (int r = 0; r < screen_rows; ++r)
      for (int c = 0; c < screen_cols; ++c) plain.at[r][c] = cell{model.at[r][c].ch, attribute{}};
    shown = &plain;
  }
  const screen_cells& want_cells = *shown;
  replay_scrolls(want_cells, scrolls, view, out, writer, options);
  const int rows = options.term_rows < screen_rows ? options.term_rows : screen_rows;
  const int cols = options.term_cols < screen_cols ? options.term_cols : screen_cols;
  for (int r = 0; r < rows; ++r) {
    int c = 0;
    while (c < cols) {
      const cell& want = want_cells.at[r][c];
      if (view.cells_known && view.cells.at[r][c] == want) {
        ++c;
        continue;
      }
      // A run of equal blanks is cheaper erased than written.
      int run = 1;
      while (c + run < cols && want_cells.at[r][c + run] == want) ++run;
      if (is_blank(want) && run >= 8 && writer.can_erase(want)) {
        writer.erase(r, c, run, want);
        c += run;
        continue;
      }
      // Short gaps of unchanged cells in the same colours are cheaper
      // written again than jumped over.
      writer.put(r, c, want);
      ++c;
      int gap = 0;
      while (c + gap < cols && gap < 4 && view.cells_known &&
             view.cells.at[r][c + gap] == want_cells.at[r][c + gap] &&
             want_cells.at[r][c + gap].attr == view.pen)
        ++gap;
      if (gap > 0 && gap < 4 && c + gap < cols &&
          !(view.cells.at[r][c + gap] == want_cells.at[r][c + gap])) {
        for (int i = 0; i < gap; ++i) writer.put(r, c + i, want_cells.at[r][c + i]);
        c += gap;
      }
    }
  }
  view.cells_known = 1;
  writer.move_to(target.row, target.col);
  return out;
}

std::string encode_stream(const char* text, size_t length, const attribute& attr,
                          stream_state& state, int width, const terminal_caps& caps, bool truecolor,
                          bool plain) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (plain) {
      if (ch == '\n')
        out += '\n';
      else if (ch >= 0x20 && ch != 0x7F)
        out += static_cast<char>(ch);
      continue;
    }
    if (ch == '\n') {
      out +=
          "\x1b"
          "D";  // index: down one row, scrolling at the bottom
    } else if (ch == '\r') {
      out += '\r';
      state.col = 0;
    } else if (ch >= 0x20 && ch != 0x7F) {
      if (caps.colours != colour_support::none && (!state.pen_known || state.pen != attr)) {
        out += "\x1b[0;" + sgr_params(attr, caps.colours, truecolor) + "m";
        state.pen = attr;
        state.pen_known = true;
      }
      out += static_cast<char>(ch < 0x7F ? ch : '?');
      if (state.col >= 0 && ++state.col >= width) {
        out +=
            "\r\x1b"
            "D";
        state.col = 0;
      }
    }
  }
  return out;
}

}  // namespace tonarello

#include "viewport.h"

namespace tonarello {
namespace {

uint32_t hash_row(const cell* row) {
  uint32_t h = 2166136261u;
  for (int c = 0; c < screen_cols; ++c) {
    for (uint8_t byte : {row[c].ch, row[c].attr.fg, row[c].attr.bg}) {
      h ^= byte;
      h *= 16777619u;
    }
  }
  return h;
}

// Blank in one background: leaving it out hides nothing but a stripe of
// colour. Foregrounds do not show on blanks.
bool carries_nothing(const cell* row) {
  for (int c = 0; c < screen_cols; ++c)
    if (row[c].ch != ' ' || row[c].attr.bg != row[0].attr.bg) return false;
  return true;
}

int distance(int a, int b) { return a > b ? a - b : b - a; }

}  // namespace

bool row_choice_valid(const row_choice& c) { return c.left_out >= -1 && c.left_out < screen_rows; }

int choose_left_out(const screen_cells& model, screen_pos cursor, int term_rows,
                    row_choice& choice) {
  ++choice.frame;
  for (int r = 0; r < screen_rows; ++r) {
    const uint32_t h = hash_row(model.at[r]);
    if (choice.frame == 1 || h != choice.row_hash[r]) {
      choice.row_hash[r] = h;
      choice.row_changed[r] = choice.frame;
    }
  }
  if (term_rows >= screen_rows || term_rows < least_rows) {
    choice.left_out = -1;
    return -1;
  }
  const int current = choice.left_out;
  const auto usable = [&](int r) { return r != cursor.row && carries_nothing(model.at[r]); };
  if (current >= 0 && usable(current)) return current;
  // The row unchanged the longest is the likeliest to stay blank (the
  // separator between two windows, say); of those, the one farthest from
  // where writing goes on.
  int best = -1;
  for (int r = 0; r < screen_rows; ++r) {
    if (!usable(r)) continue;
    if (best < 0 || choice.row_changed[r] < choice.row_changed[best] ||
        (choice.row_changed[r] == choice.row_changed[best] &&
         distance(r, cursor.row) > distance(best, cursor.row)))
      best = r;
  }
  if (best < 0) {
    // Nothing to spare: a window of rows that holds the cursor, moved only
    // when the cursor leaves it.
    const int last = screen_rows - 1;
    if ((current == 0 || current == last) && current != cursor.row)
      best = current;
    else
      best = cursor.row == last ? 0 : last;
  }
  choice.left_out = static_cast<int8_t>(best);
  return best;
}

void project_rows(const screen_cells& model, screen_pos cursor,
                  const std::vector<scroll_op>& scrolls, int left_out, screen_cells& shown,
                  screen_pos& shown_cursor, std::vector<scroll_op>& shown_scrolls) {
  shown_scrolls.clear();
  if (left_out < 0) {
    shown = model;
    shown_cursor = cursor;
    shown_scrolls = scrolls;
    return;
  }
  const auto to_shown = [&](int r) { return r > left_out ? r - 1 : r; };
  for (int r = 0, out = 0; r < screen_rows; ++r) {
    if (r == left_out) continue;
    for (int c = 0; c < screen_cols; ++c) shown.at[out][c] = model.at[r][c];
    ++out;
  }
  for (int c = 0; c < screen_cols; ++c) shown.at[screen_rows - 1][c] = cell{};
  shown_cursor = {cursor.col, to_shown(cursor.row)};
  for (const scroll_op& s : scrolls) {
    // A band that holds the row left out loses it; the encoder checks what a
    // replayed scroll leaves against the model in any case.
    scroll_op t = s;
    t.top = to_shown(s.top);
    t.bottom = s.bottom == left_out ? to_shown(s.bottom) - 1 : to_shown(s.bottom);
    if (t.bottom < t.top) continue;
    shown_scrolls.push_back(t);
  }
}

std::string encode_view(const screen_cells& model, screen_pos cursor,
                        const std::vector<scroll_op>& scrolls, terminal_view& view,
                        row_choice& choice, const render_options& options) {
  const int left_out = choose_left_out(model, cursor, options.term_rows, choice);
  screen_cells shown;
  screen_pos shown_cursor;
  std::vector<scroll_op> shown_scrolls;
  project_rows(model, cursor, scrolls, left_out, shown, shown_cursor, shown_scrolls);
  return encode_frame(shown, shown_cursor, shown_scrolls, view, options);
}

}  // namespace tonarello

#include "display.h"

#include <string>

#include "clock.h"
#include "notice.h"

namespace tonarello {

bool display_state_valid(const display_state& d) {
  return terminal_view_valid(d.view) && row_choice_valid(d.rows) && d.model_on_terminal <= 1 &&
         d.size_notice <= 1;
}

tty_display::tty_display(terminal& term, display_state& state, screen_memory& memory, screen& model,
                         const render_options& options)
    : term_(term), state_(state), memory_(memory), model_(model), options_(options) {
  refresh_size();
}

void tty_display::refresh_size() {
  int cols = 0;
  int rows = 0;
  term_.size(cols, rows);
  options_.term_cols = cols > 0 ? cols : screen_cols;
  options_.term_rows = rows > 0 ? rows : screen_rows;
}

// One row short still shows everything that carries anything; fewer rows
// or fewer columns cannot show the screen.
bool tty_display::too_small() const {
  return options_.term_cols < screen_cols || options_.term_rows < least_rows;
}

// Instead of a garbled screen: what size is needed. The program goes on as
// before underneath; the whole screen comes back once the terminal is large
// enough. The clear leaves the default colours and the cursor at the top
// left; the lines break between words where the terminal is narrow, and
// where it is also low a shorter form keeps the size needed on the screen.
std::string tty_display::size_notice() {
  if (state_.size_notice) return "";
  std::string bytes = encode_clear_terminal(state_.view);
  const std::string needed = std::to_string(screen_cols) + "x" + std::to_string(least_rows);
  const std::string shown =
      std::to_string(options_.term_cols) + "x" + std::to_string(options_.term_rows);
  const std::string size =
      "TONARELLO needs a terminal of at least " + needed + " (this one is " + shown + ").";
  bytes +=
      fitting_notice({size + "\nIt goes on running underneath; enlarge the terminal to see it.",
                      size, "TONARELLO needs " + needed + ".", needed},
                     options_.term_cols, options_.term_rows, "\r\n");
  // What the terminal shows is no longer the model.
  state_.view.cells_known = 0;
  state_.view.cursor_known = 0;
  state_.size_notice = 1;
  return bytes;
}

std::string tty_display::frame(const std::vector<scroll_op>& scrolls) {
  return encode_view(memory_.cells, memory_.cursor, scrolls, state_.view, state_.rows, options_);
}

void tty_display::write_at_cursor(const char* text, size_t length, attribute attr) {
  wrote_at_cursor_ = wrote_at_cursor_ || length > 0;
  const int width = options_.term_cols < screen_cols ? options_.term_cols : screen_cols;
  const bool plain = !term_.output_is_tty() || !options_.caps.addressable;
  pending_ +=
      encode_stream(text, length, attr, stream_, width, options_.caps, options_.truecolor, plain);
}

int64_t tty_display::hold_ns(const speaker_out& speaker) const {
  const bool drawing = state_.model_on_terminal && (model_.dirty() || too_small());
  return drawing || !pending_.empty() ? speaker.screen_hold_ns() : 0;
}

void tty_display::flush() {
  std::string bytes;
  bytes.swap(pending_);
  if (state_.model_on_terminal) {
    const std::vector<scroll_op> scrolls = model_.take_scrolls();
    if (too_small()) {
      bytes += size_notice();
    } else if (model_.dirty() || !scrolls.empty()) {
      bytes += frame(scrolls);
    }
    model_.clear_dirty();
  }
  if (!bytes.empty()) term_.write_all(bytes);
}

void tty_display::redraw() {
  if (!state_.model_on_terminal) return;
  state_.size_notice = 0;
  std::string bytes;
  bytes.swap(pending_);
  if (too_small()) {
    bytes += size_notice();
  } else {
    bytes += encode_clear_terminal(state_.view);
    bytes += frame({});
  }
  model_.take_scrolls();
  model_.clear_dirty();
  term_.write_all(bytes);
}

// The child's own idea of what the terminal shows stays true: the screen it
// drew.
void tty_display::redraw_from(const screen_memory& memory, const row_choice& rows) {
  if (!state_.model_on_terminal || too_small()) return;
  screen_cells cells = memory.cells;
  screen_pos cursor = memory.cursor;
  if (!valid_pos(cursor)) cursor = screen_pos{};
  row_choice choice = rows;
  terminal_view view;
  std::string bytes = encode_clear_terminal(view);
  bytes += encode_view(cells, cursor, {}, view, choice, options_);
  term_.write_all(bytes);
}

}  // namespace tonarello

// The screen on a terminal: the model brought to the terminal in one write
// per frame, the notice shown instead when the terminal is too small, and
// text written at the terminal's own cursor by a program that draws no
// screen (a player run alone at a prompt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render.h"
#include "screen.h"
#include "speaker_out.h"
#include "terminal.h"
#include "viewport.h"

namespace tonarello {

// What the terminal shows. Plain data, in the segment shared with a child,
// which draws on the same terminal.
struct display_state {
  terminal_view view;
  row_choice rows;                // which row a 24-row terminal leaves out
  uint8_t model_on_terminal = 0;  // the model is drawn on the terminal
  uint8_t size_notice = 0;        // the terminal shows the notice that it is too small
};
// Whether a state another process wrote is one a display could have left.
bool display_state_valid(const display_state& d);

class tty_display {
 public:
  tty_display(terminal& term, display_state& state, screen_memory& memory, screen& model,
              const render_options& options);

  const render_options& options() const { return options_; }
  bool model_on_terminal() const { return state_.model_on_terminal != 0; }
  bool size_notice_shown() const { return state_.size_notice != 0; }
  // From now on the model is drawn on the terminal.
  void show_model() { state_.model_on_terminal = 1; }
  // Whether the terminal's cursor stands at the start of a line the program
  // has not written on: never on a drawn screen, whose rows are all the
  // program's; at column 0 after text written at the cursor; where the
  // shell left it (after the command's line end) while nothing is written.
  bool at_line_start() const {
    return !state_.model_on_terminal && (!wrote_at_cursor_ || stream_.col == 0);
  }

  // Asks the terminal its size again (after a resize, a stop, a child).
  void refresh_size();
  // Bytes to go out ahead of the next frame, in the same write.
  void queue(const std::string& bytes) { pending_ += bytes; }
  // Clears the whole terminal with the next frame.
  void queue_clear() { pending_ += encode_clear_terminal(state_.view); }
  // Where the terminal's cursor stands (0-based column) as a program that
  // writes at it starts.
  void set_cursor_column(int col) { stream_.col = col; }
  // Text at the terminal's own cursor, out with the next flush.
  void write_at_cursor(const char* text, size_t length, attribute attr);
  // Everything since the last flush in one write: queued bytes and text,
  // and the frame that brings the terminal to the model.
  void flush();
  // How long what flush would write now is to wait for the sound it
  // follows to be heard (0: nothing to write, or no need to wait).
  int64_t hold_ns(const speaker_out& speaker) const;
  // Draws the whole model again, as after a resize or a return from a stop.
  void redraw();
  // While a child runs: draws the screen it last published, from a copy,
  // leaving the segment to the child, which may be writing into it at this
  // very moment.
  void redraw_from(const screen_memory& memory, const row_choice& rows);
  // After a stop, a child forgets where the terminal's cursor and pen are:
  // its parent redraws the screen.
  void forget_cursor_and_pen() {
    state_.view.cursor_known = 0;
    state_.view.pen_known = 0;
  }

 private:
  bool too_small() const;
  std::string size_notice();
  std::string frame(const std::vector<scroll_op>& scrolls);

  terminal& term_;
  display_state& state_;
  screen_memory& memory_;
  screen& model_;
  render_options options_;
  // Bytes for the next write: a pending clear, the keyboard's questions,
  // text written at the terminal's cursor.
  std::string pending_;
  stream_state stream_;
  bool wrote_at_cursor_ = false;
};

}  // namespace tonarello

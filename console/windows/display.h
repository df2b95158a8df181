// The screen on the Windows console, drawn with the console's own cell
// calls: each changed row of the model written as cells with their
// attributes, and the cursor placed, at the top left of the console's
// window. (wine's console in a Unix terminal keeps escape sequences as
// characters in its buffer and repaints from there, so a frame of them
// comes out cut; the cell calls are exact on every console.) Text at the
// console's cursor, for a program that draws no screen, in its colours.
#pragma once

#include <cstddef>

#include "console_io.h"
#include "render.h"
#include "screen.h"
#include "viewport.h"

namespace tonarello {

class console_display {
 public:
  // view and rows are what the console shows and which row a 24-row
  // console leaves out, kept in the segment for a child to go on from.
  console_display(const win_console& console, terminal_view& view, row_choice& rows);

  // The whole window blank, in the colours found at start.
  void clear();
  // Brings the console to the model: the rows that differ from what it
  // shows, and the cursor.
  void draw(const screen_memory& memory);
  // What the console shows is not known (a child's hand-back was refused).
  void forget() { view_.cells_known = 0; }
  // Text at the console's cursor in attr's colours (the found ones where
  // attr has the default): a line feed goes down, a carriage return to the
  // left edge.
  void write_text(const char* text, size_t length, attribute attr);

 private:
  WORD console_attribute(const attribute& attr) const;
  bool window(SMALL_RECT& area) const;

  const win_console& console_;
  terminal_view& view_;
  row_choice& rows_;
  WORD found_attribute_ = 0x07;
};

}  // namespace tonarello

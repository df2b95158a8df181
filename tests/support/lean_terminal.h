// A small terminal emulator for the tests, for the terminals libvterm cannot
// stand in for: libvterm always erases and scrolls in the current
// background and knows every sequence. This one can be set to fill erased
// and scrolled-in cells with the default colours (no back-colour erase) and
// to ignore the sequences a terminal lacks (SU and SD on the Linux console,
// ECH on one without it). It records every sequence it was given, and every
// cell that was ever written or coloured.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct lean_options {
  int rows = 25;
  int cols = 80;
  bool bce = true;        // erase and scroll fill in the pen's background
  bool scroll_up = true;  // CSI n S and CSI n T
  bool ech = true;        // CSI n X
};

struct lean_cell {
  char ch = ' ';
  int fg = -1;  // PC colour number 0-15 (bold shows a low one bright), -1 default
  int bg = -1;  // PC colour number 0-7, -1 default
  bool operator==(const lean_cell& o) const { return ch == o.ch && fg == o.fg && bg == o.bg; }
};

class lean_terminal {
 public:
  explicit lean_terminal(const lean_options& options);

  void feed(const std::string& bytes);

  const lean_cell& cell(int col, int row) const;  // 1-based
  int cursor_col() const { return col_ + 1; }
  int cursor_row() const { return row_ + 1; }
  // Whether the cell was ever written or shown in a colour since the start.
  bool touched(int col, int row) const;

  // Every escape sequence seen, in a readable form: "CSI ? 25 h", "ESC D".
  const std::vector<std::string>& sequences() const { return sequences_; }

 private:
  void print(unsigned char ch);
  void line_feed();
  void scroll(int top, int bottom, int count);  // count > 0 up, < 0 down
  void erase(int row, int from_col, int to_col);
  void set(int row, int col, const lean_cell& c);
  void csi(char priv, const std::vector<int>& params, char final_byte);
  void sgr(const std::vector<int>& params);
  lean_cell blank() const;

  lean_options options_;
  std::vector<std::vector<lean_cell>> cells_;
  std::vector<std::vector<bool>> touched_;
  std::vector<std::string> sequences_;
  int col_ = 0;
  int row_ = 0;
  bool pending_wrap_ = false;
  int top_ = 0;
  int bottom_ = 0;
  int fg_ = -1;
  int bg_ = -1;
  bool bold_ = false;
  int saved_col_ = 0;
  int saved_row_ = 0;
  // The parser.
  enum class mode { ground, escape, csi, charset } mode_ = mode::ground;
  std::string seq_;
};

}  // namespace testing_support

// The Windows console a program runs on: its standard handles, the input's
// mode found there (given back on every way out, also from the control
// handler's thread and from a crash), bytes written to the output, and the
// keys read as key records.
#pragma once

#include <string>
#include <vector>

#include "windows_api.h"

namespace tonarello {

class win_console {
 public:
  // Looks at the standard handles and keeps the input's mode it finds.
  win_console();
  win_console(const win_console&) = delete;
  win_console& operator=(const win_console&) = delete;

  bool input_is_console() const { return input_is_console_; }
  bool output_is_console() const { return output_is_console_; }
  HANDLE input() const { return input_; }
  HANDLE output() const { return output_; }

  // Keys as key records, Ctrl-C among them (no processed input, no line
  // editing, no echo), and the console's changes of size.
  void take_input();
  // The input's mode as found, keys typed in the user's own form.
  // Idempotent; safe from any thread.
  static void give_back();

  // Ctrl-C, which a console may give as an event even with processed input
  // off (wine's does): while the input is taken it is a key, counted here
  // (true) for read_keys, and ctrl_c_ready() is signalled; otherwise false,
  // and the event takes its course. For the control handler's thread.
  static bool take_ctrl_c();
  HANDLE ctrl_c_ready() const;

  // Writes the bytes whole, to the console or to what standard output is.
  void write_all(const std::string& bytes) const;
  // The console window's size in cells; 0 where there is no console.
  void size(int& cols, int& rows) const;
  // Reads every input record waiting, without blocking, and appends the
  // codes of its key records, then a 3 for each Ctrl-C given as an event;
  // resized says whether the console's size changed meanwhile. False once
  // the input is gone.
  bool read_keys(std::vector<int>& codes, bool& resized) const;

 private:
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  bool input_is_console_ = false;
  bool output_is_console_ = false;
};

}  // namespace tonarello

// The trace file on Windows: one line per sound, nosound and delay call
// (core/trace_line.h), for the program and every child it starts, each line
// appended in one write.
#pragma once

#include <string>

#include "windows_api.h"

namespace tonarello {

class trace_writer {
 public:
  trace_writer() = default;
  trace_writer(const trace_writer&) = delete;
  trace_writer& operator=(const trace_writer&) = delete;
  ~trace_writer();

  // Opens the file to append to, making it where it is not there (made);
  // nothing is emptied. The Windows error code, 0 when it opened.
  unsigned long open(const std::string& path, bool& made);
  // The top program, once its files are all open, starts the trace afresh,
  // as a shell's > does; a child appends to the one its parent started.
  unsigned long empty(const std::string& path);
  HANDLE handle() const { return file_; }
  // Closes the file (a refused run's).
  void close();
  // The Windows error code of the first line that could not be written
  // whole, or 0.
  unsigned long error() const { return error_; }
  void write_line(const std::string& text);

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  unsigned long error_ = 0;
};

}  // namespace tonarello

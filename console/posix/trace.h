// The trace file: one line per sound, nosound and delay call (trace_line.h),
// written as the call begins, for the program and every child it starts.
#pragma once

#include <cstdint>
#include <string>

namespace tonarello {

// Plain data, in the segment shared with a child.
struct trace_state {
  // The first write error (errno) on the trace, of this program or of a
  // child: the top program reports it at its end.
  int32_t error = 0;
};
bool trace_state_valid(const trace_state& t);

class trace_file {
 public:
  trace_file() = default;
  trace_file(const trace_file&) = delete;
  trace_file& operator=(const trace_file&) = delete;
  ~trace_file();

  // A child appends to the file its parent started.
  bool open(const char* path);
  // The top program writes to the file it made itself.
  void adopt(int fd);
  // The errno of the first line that could not be written whole, or 0.
  int error() const { return error_; }
  // Appends one line (given without its line end) in one write.
  void write_line(const std::string& text);

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace tonarello

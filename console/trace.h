// The trace: one line per sound, nosound and delay call, written as the call
// begins, for the program and every child it starts:
//   <ms> <program> sound <hz> | nosound | delay <ms>
#pragma once

#include <string>

namespace tonarello {

// One line of the trace, without its line end. time_ms is printed as an
// integer under the virtual clock, to the microsecond otherwise; a negative
// argument is left out.
std::string trace_text(double time_ms, bool integer_ms, const std::string& program,
                       const char* call, long argument = -1);

class tracer {
 public:
  tracer() = default;
  tracer(const tracer&) = delete;
  tracer& operator=(const tracer&) = delete;
  ~tracer();

  // A child appends to the file its parent started.
  bool open(const char* path, const std::string& program);
  // The top program writes to the file it made itself.
  void adopt(int fd, const std::string& program);
  bool active() const { return fd_ >= 0; }
  // The errno of the first line that could not be written whole, or 0.
  int error() const { return error_; }
  // time_ms is printed as an integer under the virtual clock.
  void line(double time_ms, bool integer_ms, const char* call, long argument = -1) const;

 private:
  int fd_ = -1;
  std::string program_;
  mutable int error_ = 0;
};

}  // namespace tonarello

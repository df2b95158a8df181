// The trace: one line per sound, nosound and delay call, written as the call
// begins, for the program and every child it starts:
//   <ms> <program> sound <hz> | nosound | delay <ms>
#pragma once

#include <string>

namespace tonarello {

class tracer {
 public:
  tracer() = default;
  tracer(const tracer&) = delete;
  tracer& operator=(const tracer&) = delete;
  ~tracer();

  // The top program starts the file afresh; children append to it.
  bool open(const char* path, bool start_afresh, const std::string& program);
  bool active() const { return fd_ >= 0; }
  // time_ms is printed as an integer under the virtual clock.
  void line(double time_ms, bool integer_ms, const char* call, long argument = -1) const;

 private:
  int fd_ = -1;
  std::string program_;
};

}  // namespace tonarello

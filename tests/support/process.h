// Runs a program the way a user's shell would run it from a script: no
// terminal anywhere, stdin at end of file, stdout and stderr collected
// separately. For tests that look at a program from the outside.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct ProcessRequest {
  std::string path;                    // the program file, run as is (no PATH search)
  std::vector<std::string> arguments;  // after argv[0], which is the path
  // Given as testing_support::program_environment builds it: this process's
  // environment without its TONARELLO_, COLORTERM and TERM variables, TERM
  // for an xterm unless given here, then these.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string working_directory;  // empty: this process's
  std::chrono::milliseconds timeout{30000};
};

struct ProcessResult {
  bool started = false;    // false: the program could not be executed (see error)
  bool timed_out = false;  // killed at the timeout; exit_status and term_signal tell how it died
  bool exited = false;     // ended through exit or return from main
  int exit_status = -1;    // valid when exited
  int term_signal = 0;     // the signal that ended it, when it did not exit
  std::string stdout_text;
  std::string stderr_text;
  std::string error;  // why it did not start
};

// Runs the program and waits until it has ended and both of its output pipes
// are closed, or until the timeout, when its whole process group is killed.
// A descendant that keeps the pipes open keeps the reading going until then.
ProcessResult run_process(const ProcessRequest& request);

// One line for a failure message: how it ended and what it wrote on stderr.
std::string describe(const ProcessResult& result);

}  // namespace support

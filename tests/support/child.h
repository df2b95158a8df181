// Starting a program under test: the one place where the tests, the
// benchmark and the menu-road driver fork and exec. Callers differ only in
// what the child's standard descriptors are (a pseudo-terminal, pipes,
// /dev/null) and in how they wait for it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using env_list = std::vector<std::pair<std::string, std::string>>;

// What a program under test starts with: this process's environment without
// any TONARELLO_, COLORTERM or TERM variable nor any that env sets, TERM for
// an xterm unless env gives one, then env. A developer's own settings never
// reach the program, so a test sees the same thing on every machine.
std::vector<std::string> program_environment(const env_list& env);

// A descriptor for the child's stdin, stdout or stderr: one of this
// process's, or these.
constexpr int null_device = -1;   // /dev/null
constexpr int same_as_ours = -2;  // this process's own, inherited

struct child_request {
  std::string path;               // the program file, run as is (find_program searches PATH)
  std::vector<std::string> args;  // after argv[0], which is the file's name
  env_list env;                   // see program_environment
  std::string cwd;                // empty: this process's
  int stdin_fd = null_device;
  int stdout_fd = null_device;
  int stderr_fd = same_as_ours;
  // The slave side of a pseudo-terminal, or -1. When given, the child leads
  // a new session with it as controlling terminal and as all three standard
  // descriptors (the three above are not used). Otherwise the child leads a
  // process group of its own, so that the whole tree it starts can be killed
  // (unless own_group is false).
  int terminal_fd = -1;
  // Without a terminal, false keeps the child in this process's group: a
  // helper (a sound server, a recorder) that a Ctrl-C at the terminal ends
  // together with this process.
  bool own_group = true;
  // With a terminal: a stand-in shell leads the session and runs the
  // program in a foreground process group of its own, as a shell's job, so
  // that Ctrl-Z stops it as it would at a prompt. The stand-in ends the way
  // the program ends.
  bool job_control = false;
  // When given, run here after the fork with the child's pid while the child
  // waits to exec (to queue keys typed ahead in its terminal, say).
  std::function<void(pid_t)> before_start;
};

struct started_child {
  pid_t pid = -1;     // -1: nothing runs
  std::string error;  // why it did not start: fork failed, or exec (with errno's text)
};

// The file a command name runs, found on PATH as a shell finds it: the first
// executable file of that name. A name with a '/' is a path already and comes
// back as it is, and so does a name found nowhere (starting it then fails).
std::string find_program(const std::string& name);

// Forks and execs, returning once the program runs (its exec succeeded) or
// failed to start; a child that failed to exec has been reaped. Signal
// dispositions and the signal mask are reset to the defaults in the child.
started_child start_child(const child_request& request);

}  // namespace testing_support

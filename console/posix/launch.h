// Running a player found beside the running program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tonarello {

// The running program's own executable's directory and its file name,
// worked out once, on the first call (the console makes it at start, before
// anything can change the current directory). An empty directory when the
// program cannot tell where it lives: then nothing is looked for beside it.
std::string own_directory();
std::string own_name();

// Where the executable is: what proc_exe (the kernel's link to it) names,
// else exec_path (the path it was executed by) made absolute, if that is an
// executable regular file; else empty. Never the current directory by
// default. Exposed for the tests.
std::string locate_self(const char* proc_exe, const char* exec_path);

// The program file for a PC-style name (program_name.h: "opentune.exe" is
// the file opentune), looked for in dir.
// False when there is no such executable regular file, or dir is empty.
bool resolve_beside(const std::string& dir, const char* name, std::string& path);

// Starts path with the given arguments (argv[0] is the program's own name),
// the environment plus one assignment, and the descriptors in keep left
// open for it. The child is sent SIGTERM when this process dies (it may
// not outlive it), and does not start at all if this process is already
// gone. Returns the child's pid, or -1.
pid_t start_program(const std::string& path, const std::vector<std::string>& args,
                    const std::string& env_assignment, const std::vector<int>& keep);

}  // namespace tonarello

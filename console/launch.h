// Running a player found beside the running program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tonarello {

// The running program's own executable, its directory and its file name.
std::string own_path();
std::string own_directory();
std::string own_name();

// The program file for a PC-style name ("opentune.exe" is the file
// opentune): only a plain file name, never a path, looked for in dir.
// False when there is no such executable regular file.
bool resolve_beside(const std::string& dir, const char* name, std::string& path);

// Starts path with the given arguments (argv[0] is the program's own name),
// the environment plus one assignment, and the descriptors in keep left
// open for it. Returns the child's pid, or -1.
pid_t start_program(const std::string& path, const std::vector<std::string>& args,
                    const std::string& env_assignment, const std::vector<int>& keep);

}  // namespace tonarello

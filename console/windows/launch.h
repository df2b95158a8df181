// Running a player found beside the running program, on the same console.
#pragma once

#include <string>
#include <vector>

#include "windows_api.h"

namespace tonarello {

// The running program's own folder and name (without ".exe"), from the
// module's path; an empty folder when it cannot be had, and then nothing is
// looked for beside it.
std::string own_folder();
std::string own_program_name();

// The program file for a PC-style name ("opentune.exe" is opentune.exe),
// looked for in folder. False when there is no such file, or folder is
// empty.
bool find_beside(const std::string& folder, const char* name, std::string& path);

// Starts path with the arguments after its name, the inheritable handles
// passed on (the mapping), on this console, and waits for it to end. The
// child dies with this process (a job that kills its processes when its
// last handle closes). False when it could not be started; exit_code is
// its exit code otherwise.
bool run_beside(const std::string& path, const std::vector<std::string>& args,
                unsigned long& exit_code);

}  // namespace tonarello

// The file name a PC-style program name stands for.
#pragma once

#include <string>

namespace tonarello {

// "opentune.exe" and "OPENTUNE.EXE" are opentune (the extension in any
// case): only a plain file name, never a path. False for a name that cannot
// be one.
bool program_file_name(const char* name, std::string& base);

}  // namespace tonarello

// A library loaded at run time from beside the program (the audio device's
// and the MIDI keyboard's modules), from a checked private copy: a file
// truncated before or while it is loaded is a module that is not there,
// never a fault.
#pragma once

#include <string>

namespace tonarello {

// The library at path, loaded with RTLD_NOW | RTLD_LOCAL for the whole run;
// null when it cannot be read, is not a whole library, or does not load.
void* open_checked_library(const std::string& path);

}  // namespace tonarello

// The files the settings (settings.h) name, checked and made by the top
// program: the recording and the trace.
#pragma once

#include <string>

#include "settings.h"

namespace tonarello {

// For the top program, which makes the files: opens the output's device
// (the PC speaker's) and checks that the files can be written or made,
// without opening, creating or truncating any, so that a run refused here
// or by any later check leaves every file as it was. False, with one line
// saying why, when one cannot be written, or when the output's file (the
// recording) and the trace are one file (under one name or two, through a
// link, not there yet).
bool check_files(settings& cfg, std::string& error);
// Once nothing else can refuse the run: opens the recording and the trace
// as a shell's > would and empties them. False, with one line saying why,
// when one cannot be opened (the kernel may refuse what the checks could
// not see), when they turn out to be one file after all, or when another
// run is recording into the same file (each run holds a lock on its
// recording); both are then left as they were. Where standard output
// is one of them (a file or a pipe, not a terminal), it is given
// /dev/null in its place, so that nothing else goes into them.
bool create_files(settings& cfg, std::string& error);

}  // namespace tonarello

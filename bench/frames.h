// The screens a program really drew: its terminal output, write by write, fed
// to a fresh libvterm, with the screen taken after each write.
#pragma once

#include <string>
#include <vector>

#include "snapshot.h"

namespace bench {

// The payloads of the writes to the terminal (descriptors 1 and 2) in a log
// of `strace -f -xx -s N -e trace=write -o FILE`, in order.
std::vector<std::string> strace_write_payloads(const std::string& path);

std::vector<snapshot> frames_of(const std::vector<std::string>& writes);

}  // namespace bench

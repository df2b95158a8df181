// Writing a whole buffer to a descriptor, as the terminal, the recording
// and its header need: short writes and interrupted calls are retried, and
// a descriptor that would block is waited on.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tonarello {

// Writes n bytes from p to fd: at offset with pwrite when offset >= 0, at
// the descriptor's own offset otherwise. give_up, when given, is asked
// before every try, so that a caller told to end is not held by a reader
// that stopped reading. Returns how many bytes were written: n, or fewer
// when the descriptor failed or give_up said so.
size_t write_all(int fd, const void* p, size_t n, off_t offset = -1, bool (*give_up)() = nullptr);

}  // namespace tonarello

// Writing a whole buffer to a descriptor, as the terminal, the recording,
// its header and the trace need: short writes and interrupted calls are
// retried, and a descriptor that would block is waited on; but once the
// program has been told to end, a reader that stopped reading (a terminal,
// a FIFO) cannot hold it.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tonarello {

// Writes n bytes from p to fd: at offset with pwrite when offset >= 0, at
// the descriptor's own offset otherwise. Once a terminating signal is
// pending (terminate_pending), only what fd takes at once goes out, and
// errno is EINTR after what was left out. Returns how many bytes were
// written: n, or fewer when the descriptor failed or the rest was left out.
size_t write_all(int fd, const void* p, size_t n, off_t offset = -1);

// Writes what fd takes without waiting, at offset as above; when that is
// fewer than n bytes, errno says why (EAGAIN: it would have waited). The
// descriptor may be shared (with the shell, or a child), so it is
// non-blocking only for this call. Async-signal-safe.
size_t write_now(int fd, const void* p, size_t n, off_t offset = -1);

}  // namespace tonarello

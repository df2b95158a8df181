// A second source of keys for the tests, beside the terminal: a pipe whose
// every byte is one key code, as a keyboard that sends its keys decoded
// would give them.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>

#include "input.h"

namespace testing_support {

class code_pipe_source : public tonarello::key_source {
 public:
  // Reads the pipe's reading end read_fd, which stays the caller's.
  explicit code_pipe_source(int read_fd) : fd_(read_fd) {}

  int fd() const override { return fd_; }
  bool read(short revents, tonarello::key_reader& keys, int64_t at_ns) override {
    if (!(revents & POLLIN)) return false;
    unsigned char codes[64];
    const ssize_t n = ::read(fd_, codes, sizeof codes);
    if (n <= 0) return n < 0;
    for (ssize_t i = 0; i < n; ++i) keys.push(codes[i], at_ns);
    return true;
  }

 private:
  int fd_;
};

}  // namespace testing_support

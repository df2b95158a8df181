// The run's input (console/posix/input.h) over pipes: the terminal's bytes
// and a second source's codes read by the one wait, without a
// pseudo-terminal.
#include "input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "support/code_pipe_source.h"
#include "tty/terminal.h"

namespace tonarello {
namespace {

constexpr int64_t ms = 1000000;

// A terminal whose input is a pipe the test writes into, and beside it a
// second source of keys, a pipe of codes, registered as a second source is.
class InputOverPipes : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(tty_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(codes_, O_CLOEXEC), 0);
    out_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out_, 0);
    term_ = std::make_unique<terminal>(tty_[0], out_, false);
    in_ = std::make_unique<input>(*term_);
    source_ = std::make_unique<testing_support::code_pipe_source>(codes_[0]);
    in_->add_source(*source_);
  }
  void TearDown() override {
    in_.reset();
    term_.reset();
    for (int fd : {tty_[0], tty_[1], codes_[0], codes_[1], out_})
      if (fd >= 0) close(fd);
  }

  static void put(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  static void end(int& fd) {
    close(fd);
    fd = -1;
  }
  // The keys waiting, in order.
  std::vector<int> taken() {
    std::vector<int> codes;
    int code = 0;
    int64_t at_ns = 0;
    while (in_->take(code, at_ns)) codes.push_back(code);
    return codes;
  }

  int tty_[2] = {-1, -1};
  int codes_[2] = {-1, -1};
  int out_ = -1;
  std::unique_ptr<terminal> term_;
  std::unique_ptr<input> in_;
  std::unique_ptr<testing_support::code_pipe_source> source_;
};

// Both sources' keys come through the one wait, the terminal's decoded.
TEST_F(InputOverPipes, ASecondSourcesKeysComeBesideTheTerminals) {
  put(tty_[1], "a\x1b[A");
  put(codes_[1], std::string(1, static_cast<char>(200)));
  std::vector<int> got;
  const int64_t deadline = monotonic_ns() + 2000 * ms;
  while (got.size() < 4 && in_->wait(deadline, true, true) == wait_result::ready) {
    const std::vector<int> more = taken();
    got.insert(got.end(), more.begin(), more.end());
  }
  // Seen ready in the same wait, the terminal is read first.
  EXPECT_EQ(got, (std::vector<int>{'a', 0, 72, 200}));
}

// A lone Esc is settled by the wait itself, at its deadline, which is its
// arrival.
TEST_F(InputOverPipes, ALoneEscIsSettledAtItsDeadline) {
  const int64_t before = monotonic_ns();
  put(tty_[1], "\x1b");
  ASSERT_EQ(in_->wait(monotonic_ns() + 2000 * ms, true, true), wait_result::ready);
  const int64_t after = monotonic_ns();
  int code = 0;
  int64_t at_ns = 0;
  ASSERT_TRUE(in_->take(code, at_ns));
  EXPECT_EQ(code, 27);
  EXPECT_GE(at_ns, before + key_escape_timeout_ns);
  EXPECT_LE(at_ns, after);
}

// A wait that does not read leaves the bytes where they are, and keeps its
// deadline.
TEST_F(InputOverPipes, AWaitThatDoesNotReadLeavesTheKeys) {
  put(tty_[1], "x");
  put(codes_[1], "y");
  const int64_t deadline = monotonic_ns() + 20 * ms;
  EXPECT_EQ(in_->wait(deadline, false, true), wait_result::timeout);
  EXPECT_GE(monotonic_ns(), deadline);
  EXPECT_FALSE(in_->key_waits());
  EXPECT_EQ(in_->wait(monotonic_ns() + 2000 * ms, true, true), wait_result::ready);
}

// A second source that ends is let go; the wait goes on to its deadline
// rather than wake for it again and again, and the terminal is not gone.
TEST_F(InputOverPipes, ASourceThatEndsIsLetGo) {
  put(codes_[1], "z");
  end(codes_[1]);
  const int64_t deadline = monotonic_ns() + 50 * ms;
  EXPECT_EQ(in_->wait(deadline, true, true), wait_result::ready);
  EXPECT_EQ(taken(), std::vector<int>{'z'});
  EXPECT_EQ(in_->wait(deadline, true, true), wait_result::timeout);
  EXPECT_GE(monotonic_ns(), deadline);
  EXPECT_FALSE(in_->terminal_gone());
  put(tty_[1], "k");
  EXPECT_EQ(in_->wait(monotonic_ns() + 2000 * ms, true, true), wait_result::ready);
  EXPECT_EQ(taken(), std::vector<int>{'k'});
}

// The terminal's end is told: nothing can be read from it again.
TEST_F(InputOverPipes, TheTerminalsEndIsTold) {
  end(tty_[1]);
  const int64_t deadline = monotonic_ns() + 50 * ms;
  EXPECT_EQ(in_->wait(deadline, true, true), wait_result::timeout);
  EXPECT_TRUE(in_->terminal_gone());
}

}  // namespace
}  // namespace tonarello

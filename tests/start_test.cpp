// Start-up as a chain of named steps: a step that fails stops the chain,
// is named, and what the steps before it set up is given back, latest
// first; a run refused once the terminal was taken leaves it as found.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>

#include <string>
#include <vector>

#include "start_chain.h"
#include "support/pty_session.h"

namespace {

using testing_support::pty_session;
using tonarello::start_failure;
using tonarello::start_step;

// What the steps did, in order, and which one is to fail.
struct journal {
  std::string failing;
  std::vector<std::string> events;
};

template <int n>
bool run_step(journal& j, start_failure& failure) {
  const std::string name = "step" + std::to_string(n);
  if (j.failing == name) {
    failure.why = "no " + name;
    failure.exit_status = 10 + n;
    return false;
  }
  j.events.push_back("ran " + name);
  return true;
}

template <int n>
void undo_step(journal& j) {
  j.events.push_back("undid step" + std::to_string(n));
}

// step2 leaves nothing to give back.
constexpr start_step<journal> steps[] = {{"step1", run_step<1>, undo_step<1>},
                                         {"step2", run_step<2>, nullptr},
                                         {"step3", run_step<3>, undo_step<3>},
                                         {"step4", run_step<4>, undo_step<4>}};

struct chain_case {
  const char* name;
  std::string failing;
  std::vector<std::string> events;
};

class StartChain : public ::testing::TestWithParam<chain_case> {};

TEST_P(StartChain, AFailingStepIsNamedAndWhatCameBeforeIsGivenBack) {
  journal j;
  j.failing = GetParam().failing;
  start_failure failure;
  const bool started = tonarello::run_start_chain(j, steps, failure);
  EXPECT_EQ(j.events, GetParam().events);
  EXPECT_EQ(started, GetParam().failing.empty());
  if (GetParam().failing.empty()) {
    EXPECT_EQ(failure.step, nullptr);
    return;
  }
  ASSERT_NE(failure.step, nullptr);
  EXPECT_EQ(failure.step, GetParam().failing);
  EXPECT_EQ(failure.why, "no " + GetParam().failing);
  EXPECT_EQ(failure.exit_status, 10 + (GetParam().failing.back() - '0'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartChain,
    ::testing::Values(
        chain_case{"AllRun", "", {"ran step1", "ran step2", "ran step3", "ran step4"}},
        chain_case{"FirstFails", "step1", {}},
        chain_case{"ThirdFails", "step3", {"ran step1", "ran step2", "undid step1"}},
        chain_case{"LastFails",
                   "step4",
                   {"ran step1", "ran step2", "ran step3", "undid step3", "undid step1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The menu takes the terminal (raw, for its keys) as it starts; its first
// screen is refused on a terminal that cannot place its cursor. The run
// ends through the one ending: the terminal's modes are as they were.
TEST(StartRefused, ARunRefusedAfterTheTerminalWasTakenGivesItBack) {
  // The modes the program found: a fresh pty's, read apart, since the
  // program may have taken the session's before the test looks.
  const struct termios before = testing_support::fresh_pty_modes();
  pty_session s(PROGRAM_DIR "/tonarela",
                {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}, {"TERM", "dumb"}});
  ASSERT_TRUE(s.wait_exit(10000));
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 1) << s.exit_status();
  EXPECT_NE(s.output().find("tonarela: this terminal (TERM=dumb) cannot place its cursor"),
            std::string::npos)
      << s.output();
  struct termios after;
  ASSERT_EQ(tcgetattr(s.master_fd(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

}  // namespace

// Start-up in plain steps, each refusing the run itself when it cannot go
// on, through the one ending: a run refused once the terminal was taken
// leaves it as found.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>

#include <string>

#include "support/pty_session.h"

namespace {

using testing_support::pty_session;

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

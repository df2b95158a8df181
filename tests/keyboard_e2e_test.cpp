// The keyboard modes the menu program asks of its terminal, seen from the
// terminal: the test terminal speaks the progressive keyboard protocol (or
// not) and keeps xterm's private modes, so that what is turned on while the
// program runs, and what is given back on each way out, can be read off it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/pty_session.h"
#include "tty/terminal.h"

namespace {

using testing_support::env_list;
using testing_support::process_state;
using testing_support::pty_session;
using testing_support::terminal_traits;

const std::string kMenuProgram = PROGRAM_DIR "/tonarela";
const env_list kVirtual = {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}};

// The user's own Alt settings, which the program must give back as they
// were: Meta does not send ESC (1036 reset), Alt does (1039 set).
const std::string kUsersModes = "\x1b[?1036l\x1b[?1039h";

// Keys as a terminal speaking the protocol's "disambiguate" mode sends them.
const std::string kEsc = "\x1b[27u";
const std::string kAltN = "\x1b[110;3u";

terminal_traits speaking_protocol() {
  terminal_traits traits;
  traits.keyboard_protocol = true;
  return traits;
}

std::string sheet_title(const pty_session& s, int length) { return s.text(30, 17, length); }

// At the continue prompt the program has read the terminal's answers and
// turned the protocol on; Alt and Esc then come in its own forms.
TEST(KeyboardProtocol, EscAndAltInTheProtocolsFormsActAtOnce) {
  pty_session s(kMenuProgram, kVirtual, 25, 80, kUsersModes, "", {}, false, speaking_protocol());
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.keyboard_flags(), 1) << "disambiguate pushed";
  EXPECT_EQ(s.keyboard_stack_depth(), 1u);
  EXPECT_EQ(s.private_mode(1036), 1) << "Meta sends ESC while the program runs";
  EXPECT_EQ(s.private_mode(1039), 1);

  s.send("x");  // the continue prompt
  ASSERT_TRUE(s.settle());
  s.send(kAltN);  // the PC's Alt+N: 0 then 49, sheet 1
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(sheet_title(s, 23), "SILENT NIGHT HOLY NIGHT");

  // Esc leaves play mode and 5, typed at once behind it, opens sheet 5: two
  // keys, where ESC 5 would be Alt+5.
  s.send(kEsc + "5");
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(sheet_title(s, 26), "O LITTLE TOWN OF BETHLEHEM");

  s.send(kEsc);
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.text(14, 17, 22), "ON-SCREEN SHEET MUSIC.");
  s.send(kEsc);  // the exit screen and the closing tune
  ASSERT_TRUE(s.wait_exit());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  EXPECT_EQ(s.keyboard_stack_depth(), 0u) << "the flags are popped";
  EXPECT_EQ(s.private_mode(1036), 0) << "the user's own setting comes back";
  EXPECT_EQ(s.private_mode(1039), 1);
  EXPECT_EQ(s.unread_input(), "");
}

TEST(KeyboardProtocol, ATerminalThatDoesNotSpeakItIsOnlyAsked) {
  pty_session s(kMenuProgram, kVirtual, 25, 80, kUsersModes);
  ASSERT_TRUE(s.settle());
  EXPECT_NE(s.output().find("\x1b[?u"), std::string::npos) << "asked";
  EXPECT_EQ(s.output().find("\x1b[>"), std::string::npos) << "pushed without an answer";
  // Legacy keys go on working: ESC n is Alt+N.
  s.send("x");
  ASSERT_TRUE(s.settle());
  s.send("\x1bn");
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(sheet_title(s, 23), "SILENT NIGHT HOLY NIGHT");
  s.send("\x1b");
  s.send("\x1b");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.output().find("\x1b[<u"), std::string::npos) << "popped what was never pushed";
  EXPECT_EQ(s.private_mode(1036), 0);
  EXPECT_EQ(s.private_mode(1039), 1);
  EXPECT_EQ(s.unread_input(), "");
}

struct ending {
  const char* name;
  int sig;
  bool real_clock;  // ended while the opening tune plays, before any key is read
};

class KeyboardEnding : public ::testing::TestWithParam<ending> {};

// Ended by a signal, the program still gives the keyboard back as found, and
// the terminal's answers it had not read yet are not left for the shell.
TEST_P(KeyboardEnding, GivesTheModesBackAndLeavesNoAnswer) {
  const ending& e = GetParam();
  const env_list env = e.real_clock ? env_list{{"TONARELLO_AUDIO", "none"}} : kVirtual;
  pty_session s(kMenuProgram, env, 25, 80, kUsersModes, "", {}, false, speaking_protocol());
  ASSERT_TRUE(s.settle(150));
  ASSERT_FALSE(s.exited());
  // Taken at the first key wait, where the answers are read; while the
  // opening tune plays, keys are typed in the user's own form.
  EXPECT_EQ(s.private_mode(1036), e.real_clock ? 0 : 1);
  EXPECT_EQ(s.keyboard_stack_depth(), e.real_clock ? 0u : 1u);
  ASSERT_EQ(kill(s.pid(), e.sig), 0);
  ASSERT_TRUE(s.wait_exit(3000));
  ASSERT_TRUE(WIFSIGNALED(s.exit_status())) << "status " << s.exit_status();
  EXPECT_EQ(WTERMSIG(s.exit_status()), e.sig);
  EXPECT_EQ(s.keyboard_stack_depth(), 0u);
  EXPECT_EQ(s.private_mode(1036), 0);
  EXPECT_EQ(s.private_mode(1039), 1);
  EXPECT_EQ(s.unread_input(), "") << "answers left for the shell";
}

INSTANTIATE_TEST_SUITE_P(Ways, KeyboardEnding,
                         ::testing::Values(ending{"TermAtThePrompt", SIGTERM, false},
                                           ending{"HupAtThePrompt", SIGHUP, false},
                                           ending{"CrashAtThePrompt", SIGSEGV, false},
                                           ending{"TermDuringTheOpeningTune", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// While a child runs, keys typed are for whoever reads next (after the
// closing tune, the shell): the keyboard is the user's again, and taken back
// when the program waits for keys once more.
TEST(KeyboardProtocol, IsGivenBackWhileAChildRuns) {
  // Real time: the child sleeps 400 ms.
  pty_session s(PROGRAM_DIR "/conprobe", {{"TONARELLO_AUDIO", "none"}, {"PROBE_CHILD", "sleep"}},
                25, 80, kUsersModes, "", {"key-then-child"}, false, speaking_protocol());
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.keyboard_stack_depth(), 1u);
  EXPECT_EQ(s.private_mode(1036), 1);
  s.send("a");
  for (int i = 0; i < 100 && s.tree().size() < 2; ++i) s.settle(5, 10);
  ASSERT_EQ(s.tree().size(), 2u) << "the child runs";
  // What the program wrote before it started the child.
  s.settle(20, 100);
  ASSERT_EQ(s.tree().size(), 2u) << "the child still runs";
  EXPECT_EQ(s.keyboard_stack_depth(), 0u);
  EXPECT_EQ(s.private_mode(1036), 0);
  EXPECT_EQ(s.private_mode(1039), 1);
  for (int i = 0; i < 300 && s.text(1, 2, 5) != "AFTER"; ++i) s.settle(5, 10);
  ASSERT_EQ(s.text(1, 2, 5), "AFTER") << "the child has ended";
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.keyboard_stack_depth(), 1u);
  EXPECT_EQ(s.private_mode(1036), 1);
  s.send("x");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.keyboard_stack_depth(), 0u);
  EXPECT_EQ(s.private_mode(1036), 0);
  EXPECT_EQ(s.unread_input(), "");
}

// Stopped (as by Ctrl-Z at a shell), the program gives the keyboard back
// with the terminal; continued, it takes it again.
TEST(KeyboardProtocol, IsGivenBackWhileStopped) {
  pty_session s(kMenuProgram, kVirtual, 25, 80, kUsersModes, "", {}, true, speaking_protocol());
  ASSERT_TRUE(s.settle());
  const pid_t program = s.program_pid();
  ASSERT_EQ(s.keyboard_stack_depth(), 1u);
  ASSERT_EQ(kill(program, SIGTSTP), 0);
  for (int i = 0; i < 300 && process_state(program) != 'T'; ++i) s.settle(5, 10);
  ASSERT_EQ(process_state(program), 'T');
  s.settle(20, 200);
  EXPECT_EQ(s.keyboard_stack_depth(), 0u);
  EXPECT_EQ(s.private_mode(1036), 0);
  ASSERT_EQ(kill(program, SIGCONT), 0);
  for (int i = 0; i < 300 && s.keyboard_stack_depth() == 0; ++i) s.settle(5, 10);
  EXPECT_EQ(s.keyboard_stack_depth(), 1u);
  EXPECT_EQ(s.private_mode(1036), 1);
  s.send(kEsc);  // the continue prompt
  s.send(kEsc);  // the menu: the exit screen and the closing tune
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.keyboard_stack_depth(), 0u);
  EXPECT_EQ(s.private_mode(1036), 0);
}

struct plan_case {
  const char* term;  // nullptr: TERM unset
  bool alt_sends_escape;
  bool ask_protocol;
};

// xterm is told to send ESC with Alt; every terminal but the Linux console
// and a dumb one is asked about the protocol.
TEST(KeyboardPlan, ByTerminalName) {
  const std::vector<plan_case> cases = {
      {"xterm-256color", true, true},
      {"xterm", true, true},
      {"xterm-kitty", true, true},
      {nullptr, true, true},
      {"", true, true},
      {"screen", false, true},
      {"tmux-256color", false, true},
      {"foot", false, true},
      {"vt100", false, true},
      {"linux", false, false},
      {"linux-16color", false, false},
      {"dumb", false, false},
  };
  for (const plan_case& c : cases) {
    const tonarello::keyboard_plan plan = tonarello::keyboard_plan_for(c.term);
    const std::string name = c.term ? c.term : "(unset)";
    EXPECT_EQ(plan.alt_sends_escape, c.alt_sends_escape) << name;
    EXPECT_EQ(plan.ask_protocol, c.ask_protocol) << name;
  }
}

}  // namespace

// A program and the player it waits for, as one job at a shell: signals
// that come at any moment, stops and continues of the whole job or of one
// of its processes, a terminal that stops reading, a parent that is killed
// and a player that is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/pty_session.h"
#include "support/wav_file.h"

namespace {

using testing_support::env_list;
using testing_support::process_state;
using testing_support::pty_session;

const std::string tonarela = PROGRAM_DIR "/tonarela";
const std::string probe = PROGRAM_DIR "/conprobe";

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The state letter of /proc/<pid>/stat: R, S, T, Z...; '-' once it is gone.
// Pumps the session until cond holds or timeout_ms has passed.
bool wait_until(pty_session& s, const std::function<bool()>& cond, int timeout_ms = 3000) {
  const int64_t give_up = now_ms() + timeout_ms;
  while (!cond()) {
    if (now_ms() > give_up) return false;
    s.settle(0, 20);
  }
  return true;
}

bool screen_has(const pty_session& s, const std::string& text) {
  for (int row = 1; row <= 25; ++row)
    if (s.row_text(row).find(text) != std::string::npos) return true;
  return false;
}

struct termios tty_of(const pty_session& s) {
  struct termios t = {};
  tcgetattr(s.master_fd(), &t);
  return t;
}

bool raw(const pty_session& s) { return (tty_of(s).c_lflag & (ECHO | ICANON | ISIG)) == 0; }

// The terminal's own line mode, as a shell leaves it for a command: read at
// the start it could already be the program's raw mode.
bool cooked(const pty_session& s) {
  return (tty_of(s).c_lflag & (ECHO | ICANON | ISIG)) == (ECHO | ICANON | ISIG);
}

struct termios cooked_mode(const pty_session& s) {
  struct termios t = tty_of(s);
  t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
  t.c_iflag |= ICRNL | IXON;
  return t;
}

// The player tonarela waits for: its one child.
pid_t player_of(const pty_session& s, pid_t parent) {
  for (pid_t p : s.tree()) {
    char state = 0;
    pid_t ppid = 0;
    if (testing_support::proc_stat(p, state, ppid) && ppid == parent) return p;
  }
  return -1;
}

TEST(JobSignals, ATerminateThatCameBeforeTheWaitForTheChildEndsTheProgram) {
  // The probe raises SIGTERM itself after its handlers are in, then starts a
  // child that would run for 20 s.
  pty_session s(
      probe, {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}, {"PROBE_CHILD", "long"}},
      25, 80, "", "", {"early-signal"});
  const int64_t started = now_ms();
  ASSERT_TRUE(s.wait_exit(5000)) << "still waiting for the child";
  std::printf("ended %lld ms after start\n", static_cast<long long>(now_ms() - started));
  EXPECT_TRUE(WIFSIGNALED(s.exit_status()) && WTERMSIG(s.exit_status()) == SIGTERM);
  EXPECT_FALSE(screen_has(s, "NOT REACHED"));
}

// How a job is stopped and continued, as a shell or a user would do it.
struct job_case {
  const char* name;
  int stop_signal;
  bool stop_whole_job;      // false: the player alone
  bool continue_whole_job;  // false: tonarela alone
  bool stop_can_be_seen;    // the program can act on the stop itself
};

class JobControl : public ::testing::TestWithParam<job_case> {};

TEST_P(JobControl, TheJobStopsAndGoesOnAsOneProgram) {
  const job_case& c = GetParam();
  // Real time: the opening tune plays for 42 s.
  pty_session s(tonarela, {{"TONARELLO_AUDIO", "none"}}, 25, 80, "", "", {}, true);
  pid_t top = -1;
  pid_t player = -1;
  ASSERT_TRUE(wait_until(s, [&] {
    top = s.program_pid();
    player = top == s.pid() ? -1 : player_of(s, top);
    return player > 0 && raw(s);
  })) << "the opening tune does not play";

  kill(c.stop_whole_job ? -top : player, c.stop_signal);
  ASSERT_TRUE(
      wait_until(s, [&] { return process_state(top) == 'T' && process_state(player) == 'T'; }))
      << "tonarela " << process_state(top) << ", player " << process_state(player);
  if (c.stop_can_be_seen) {
    EXPECT_TRUE(cooked(s)) << "the shell gets its terminal back";
    // The terminal answered the start-up questions long ago, while the tune
    // played and nothing read keys: the shell must not read that answer.
    EXPECT_EQ(s.unread_input(), "") << "an answer is left for the shell";
  }
  // The shell puts its own mode back while the job is stopped.
  const struct termios shell = cooked_mode(s);
  ASSERT_EQ(tcsetattr(s.master_fd(), TCSANOW, &shell), 0);
  const size_t before = s.output().size();

  kill(c.continue_whole_job ? -top : top, SIGCONT);
  ASSERT_TRUE(wait_until(s,
                         [&] {
                           return process_state(top) != 'T' && process_state(player) != 'T' &&
                                  raw(s) && s.output().size() - before > 500;
                         }))
      << "tonarela " << process_state(top) << ", player " << process_state(player) << ", raw "
      << raw(s) << ", drawn " << s.output().size() - before << " "
      << ::testing::PrintToString(s.output().substr(before));
  EXPECT_TRUE(screen_has(s, "THANK YOU")) << "the screen is drawn again";

  // The rest of the run works as before the stop: Enter in the menu opens
  // the chart.
  kill(player, SIGTERM);
  ASSERT_TRUE(wait_until(s, [&] { return screen_has(s, "PRESS ANY KEY"); }));
  s.send("x");
  ASSERT_TRUE(wait_until(s, [&] { return screen_has(s, "ON-SCREEN SHEET MUSIC"); }));
  s.send("\r");
  EXPECT_TRUE(wait_until(s, [&] { return screen_has(s, "KEYBOARD SCALE - KEYS AND NOTES"); }));
}

INSTANTIATE_TEST_SUITE_P(Ways, JobControl,
                         ::testing::Values(job_case{"TstpToTheJob", SIGTSTP, true, true, true},
                                           job_case{"StopToTheJob", SIGSTOP, true, true, false},
                                           job_case{"StopToThePlayerContinueTonarela", SIGSTOP,
                                                    false, false, true},
                                           job_case{"TstpToThePlayer", SIGTSTP, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The process of the session's tree that runs the named program; -1 when
// none does.
pid_t running(const pty_session& s, const std::string& name) {
  for (pid_t p : s.tree()) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string seen;
    char state = 0;
    pid_t ppid = 0;
    if (std::getline(comm, seen) && seen == name && testing_support::proc_stat(p, state, ppid) &&
        state != 'Z')
      return p;
  }
  return -1;
}

// Keys typed while the closing tune plays belong to the shell, which reads
// the keyboard once tonarela has ended: they come in the user's own line
// mode (Enter ends a line, Backspace erases, Ctrl-C interrupts), with echo
// off over the exit screen.
struct closing_case {
  const char* name;
  const char* keys;  // typed while the closing tune plays
  bool interrupts;   // the keys end the tune, tonarela and the shell by SIGINT
  const char* line;  // else what the shell's next read gets, once the tune ends
};

class ClosingTune : public ::testing::TestWithParam<closing_case> {};

TEST_P(ClosingTune, KeysTypedMeanwhileReachTheShellAsTyped) {
  const closing_case& c = GetParam();
  const struct termios found = testing_support::fresh_pty_modes();
  // As at a prompt: the shell runs tonarela, then reads a line. Where
  // tonarela was killed by SIGINT, bash ends by it too; where it ended
  // otherwise, bash says how. The real clock, so that the closing tune plays
  // long enough to type during it.
  const std::string shell = testing_support::find_program("bash");
  if (access(shell.c_str(), X_OK) != 0) GTEST_SKIP() << "no bash here";
  pty_session s(shell, {{"TONARELLO_AUDIO", "none"}}, 25, 80, "", "",
                {"-c", "\"$0\"; echo \"status:$?\"; read x; echo \"got:[$x]\"", tonarela}, true);
  pid_t player = -1;
  ASSERT_TRUE(wait_until(s, [&] { return (player = running(s, "opentune")) > 0; }))
      << "the opening tune does not play";
  kill(player, SIGTERM);
  ASSERT_TRUE(wait_until(s, [&] { return screen_has(s, "PRESS ANY KEY"); }));
  s.send("x");
  ASSERT_TRUE(wait_until(s, [&] { return screen_has(s, "ON-SCREEN SHEET MUSIC"); }));
  s.send("\x1b");
  ASSERT_TRUE(wait_until(s, [&] { return (player = running(s, "exittune")) > 0; }))
      << "the closing tune does not play";
  const pid_t top = running(s, "tonarela");
  ASSERT_GT(top, 0);
  const size_t before = s.output().size();
  s.type(c.keys);
  const int64_t typed = now_ms();
  if (c.interrupts) {
    ASSERT_TRUE(s.wait_exit(3000)) << "the closing tune plays on";
    std::printf("ended %lld ms after the keys\n", static_cast<long long>(now_ms() - typed));
    EXPECT_TRUE(WIFSIGNALED(s.exit_status()) && WTERMSIG(s.exit_status()) == SIGINT)
        << "status " << s.exit_status();
    EXPECT_EQ(process_state(player), '-');
    EXPECT_EQ(process_state(top), '-');
    EXPECT_EQ(s.output().find("status:", before), std::string::npos)
        << "tonarela was not ended by SIGINT";
    EXPECT_EQ(s.output().find("got:", before), std::string::npos) << "the shell went on";
  } else {
    // The keys end nothing: the tune plays on until it ends.
    s.pump_for(300);
    ASSERT_EQ(process_state(player) != '-' && process_state(player) != 'Z', true)
        << "the keys ended the closing tune";
    EXPECT_EQ(s.output().find("abc", before), std::string::npos) << "echoed over the exit screen";
    kill(player, SIGTERM);
    ASSERT_TRUE(s.wait_exit(3000))
        << "the shell's read did not end: " << ::testing::PrintToString(s.unread_input());
    EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0)
        << "status " << s.exit_status();
    EXPECT_NE(s.output().find("status:0", before), std::string::npos);
    EXPECT_NE(s.output().find(std::string("got:[") + c.line + "]", before), std::string::npos)
        << ::testing::PrintToString(s.output().substr(before));
  }
  // The terminal as the program found it, whichever way it ended.
  const struct termios after = tty_of(s);
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG | IEXTEN),
            found.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
  EXPECT_EQ(after.c_iflag & (ICRNL | IXON), found.c_iflag & (ICRNL | IXON));
}

INSTANTIATE_TEST_SUITE_P(Keys, ClosingTune,
                         ::testing::Values(closing_case{"EnterEndsTheLine", "abc\r", false, "abc"},
                                           closing_case{"BackspaceErases",
                                                        "abd\x7f"
                                                        "c\r",
                                                        false, "abc"},
                                           closing_case{"CtrlCEndsTheTuneAndTheProgram", "ab\x03",
                                                        true, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The system call a process is blocked in, from /proc/<pid>/syscall; -1
// when it cannot be read.
long blocked_in(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(f >> number)) return -1;
  return number;
}

class StalledTerminal : public ::testing::TestWithParam<int> {};

TEST_P(StalledTerminal, ATerminatingSignalEndsTheProgramWhateverTheTerminalDoes) {
  pty_session s(tonarela, {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}});
  ASSERT_TRUE(wait_until(s, [&] { return screen_has(s, "PRESS ANY KEY"); }));
  ASSERT_TRUE(s.settle());
  if (blocked_in(s.pid()) < 0) GTEST_SKIP() << "/proc/<pid>/syscall cannot be read here";
  // The terminal stops taking output, as a paused pane or a stalled link
  // does; a resize makes the program draw the whole screen again, and the
  // writes fill what the terminal buffers.
  const int slave = open(ptsname(s.master_fd()), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(tcflow(slave, TCOOFF), 0);
  for (int i = 0; i < 150 && blocked_in(s.pid()) != SYS_write; ++i) {
    s.resize(25 + i % 2, 80);
    usleep(20000);
  }
  ASSERT_EQ(blocked_in(s.pid()), SYS_write) << "the program never blocked on the terminal";
  const int64_t sent = now_ms();
  kill(s.pid(), GetParam());
  const bool ended = s.wait_exit(3000);
  std::printf("%s: ended %lld ms after the signal\n", strsignal(GetParam()),
              static_cast<long long>(now_ms() - sent));
  tcflow(slave, TCOON);
  close(slave);
  ASSERT_TRUE(ended) << "still blocked on the terminal";
  EXPECT_TRUE(WIFSIGNALED(s.exit_status()) && WTERMSIG(s.exit_status()) == GetParam());
  EXPECT_TRUE(cooked(s)) << "the modes are given back all the same";
}

INSTANTIATE_TEST_SUITE_P(Signals, StalledTerminal, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A recording or a trace into a FIFO that its reader holds open and never
// reads: the writes block once the pipe is full, and a terminating signal
// must still end the program, as on a terminal that stopped reading.
struct stalled_file_case {
  const char* name;
  const char* program;
  bool recording;  // else the trace
  int sig;
};

class StalledFile : public ::testing::TestWithParam<stalled_file_case> {};

TEST_P(StalledFile, ATerminatingSignalEndsTheProgramWhateverTheReaderDoes) {
  const stalled_file_case& c = GetParam();
  char dir[] = "/tmp/tonarello-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  if (!c.recording) {
    // A trace line is short: the pipe is full before the program starts.
    const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
  }
  env_list env = {{"TONARELLO_CLOCK", "virtual"}};
  if (c.recording) {
    env.emplace_back("TONARELLO_AUDIO", "wav:" + fifo);
  } else {
    env.emplace_back("TONARELLO_AUDIO", "none");
    env.emplace_back("TONARELLO_TRACE", fifo);
  }
  if (!std::ifstream("/proc/self/syscall").good()) {
    close(reader);
    GTEST_SKIP() << "/proc/<pid>/syscall cannot be read here";
  }
  pty_session s(PROGRAM_DIR "/" + std::string(c.program), env);
  // Some process of the run (the program, or the player it started) is
  // held in a write to the FIFO.
  auto held = [&] {
    const std::vector<pid_t> tree = s.tree();
    return std::any_of(tree.begin(), tree.end(),
                       [](pid_t p) { return blocked_in(p) == SYS_write; });
  };
  const bool blocked = wait_until(s, held, 5000);
  if (blocked) kill(s.pid(), c.sig);
  const int64_t sent = now_ms();
  const bool ended = blocked && s.wait_exit(3000);
  std::printf("%s: ended %lld ms after the signal\n", c.name,
              static_cast<long long>(now_ms() - sent));
  close(reader);
  if (!s.exited()) kill(s.pid(), SIGKILL);
  unlink(fifo.c_str());
  rmdir(dir);
  ASSERT_TRUE(blocked) << "the program never blocked on the FIFO";
  ASSERT_TRUE(ended) << "still blocked on the FIFO";
  EXPECT_TRUE(WIFSIGNALED(s.exit_status()) && WTERMSIG(s.exit_status()) == c.sig);
  EXPECT_TRUE(cooked(s)) << "the terminal is given back";
}

INSTANTIATE_TEST_SUITE_P(
    Files, StalledFile,
    ::testing::Values(stalled_file_case{"PlayerRecordingTerm", "opentune", true, SIGTERM},
                      stalled_file_case{"PlayerTraceHup", "opentune", false, SIGHUP},
                      stalled_file_case{"MenuRecordingInt", "tonarela", true, SIGINT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Orphan, APlayerWhoseParentIsKilledEndsAndWritesNothingMore) {
  pty_session s(tonarela, {{"TONARELLO_AUDIO", "none"}}, 25, 80, "", "", {}, true);
  pid_t top = -1;
  pid_t player = -1;
  ASSERT_TRUE(wait_until(s, [&] {
    top = s.program_pid();
    player = top == s.pid() ? -1 : player_of(s, top);
    return player > 0 && raw(s);
  }));
  ASSERT_TRUE(s.settle(100));
  // The stand-in shell is held, as a real shell stays at its prompt, so that
  // its own end does not hang up the terminal under the player.
  kill(s.pid(), SIGSTOP);
  const size_t before = s.output().size();
  kill(top, SIGKILL);
  const int64_t killed = now_ms();
  const bool ended = wait_until(s, [&] {
    const char st = process_state(player);
    return st == 'Z' || st == '-';
  });
  std::printf("player ended %lld ms after its parent\n", static_cast<long long>(now_ms() - killed));
  s.settle(0, 50);
  const std::string after = s.output().substr(before);
  kill(s.pid(), SIGCONT);
  if (!ended) kill(player, SIGKILL);
  EXPECT_TRUE(ended) << "the player plays on without its parent";
  EXPECT_EQ(after, "") << "written over the shell";
}

TEST(KilledPlayer, ThePlayersToneStopsWithIt) {
  char dir[] = "/tmp/tonarello-killed-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string wav = std::string(dir) + "/run.wav";
  {
    // The child sounds 440 Hz for 100 ms and kills itself; the probe then
    // waits 500 ms before it ends.
    pty_session s(probe,
                  {{"TONARELLO_CLOCK", "virtual"},
                   {"TONARELLO_AUDIO", "wav:" + wav},
                   {"PROBE_CHILD", "killed"}},
                  25, 80, "", "", {"killed-child"});
    ASSERT_TRUE(s.wait_exit());
    EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
    EXPECT_TRUE(screen_has(s, "AFTER"));
  }
  const std::vector<int16_t> samples = support::read_wav(wav);
  const auto tones = support::tone_segments(samples);
  unlink(wav.c_str());
  rmdir(dir);
  EXPECT_GE(samples.size(), static_cast<size_t>(600 * support::wav_rate_hz / 1000));
  ASSERT_EQ(tones.size(), 1u);
  EXPECT_NEAR(tones[0].start_ms(), 0, 1);
  EXPECT_NEAR(tones[0].end_ms(), 100, 1) << "the tone went on after its player died";
}

// In real time a player killed in the middle of a tone: what it recorded
// ends where it died, and the header says what the file holds.
class KilledRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    wav_ = std::string(dir_) + "/run.wav";
  }
  void TearDown() override {
    unlink(wav_.c_str());
    rmdir(dir_);
  }
  // The recording's samples; a failure when its header does not match it.
  std::vector<int16_t> samples() const {
    try {
      return support::read_wav(wav_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return {};
    }
  }
  static double ms_of(size_t samples) {
    return static_cast<double>(samples) * 1000 / support::wav_rate_hz;
  }

  char dir_[64] = "/tmp/tonarello-killed-XXXXXX";
  std::string wav_;
};

TEST_F(KilledRecording, APlayerAloneLeavesNothingPastItsDeath) {
  testing_support::child_request request;
  request.path = PROGRAM_DIR "/opentune";
  request.env = {{"TONARELLO_AUDIO", "wav:" + wav_}};
  const int64_t started_ms = now_ms();
  const testing_support::started_child player = testing_support::start_child(request);
  ASSERT_GT(player.pid, 0) << player.error;
  // 600 ms in, the tune is in its tone of 700 ms from 180 ms.
  usleep(600000);
  kill(player.pid, SIGKILL);
  const int64_t killed_ms = now_ms() - started_ms;
  int status = 0;
  ASSERT_EQ(waitpid(player.pid, &status, 0), player.pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::vector<int16_t> held = samples();
  EXPECT_GT(held.size(), 0u);
  std::printf("killed at %lld ms; the file %.1f ms\n", static_cast<long long>(killed_ms),
              ms_of(held.size()));
  EXPECT_LE(ms_of(held.size()), static_cast<double>(killed_ms)) << "recorded ahead of its clock";
}

// The player is killed 300 ms into a tone of 3 s; its parent goes on for
// 500 ms in silence.
TEST_F(KilledRecording, UnderItsParentTheToneEndsWhereThePlayerDied) {
  {
    pty_session s(probe, {{"TONARELLO_AUDIO", "wav:" + wav_}, {"PROBE_CHILD", "tone-killed"}}, 25,
                  80, "", "", {"killed-child"});
    ASSERT_TRUE(s.wait_exit());
    EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
    EXPECT_TRUE(screen_has(s, "AFTER"));
  }
  const std::vector<int16_t> held = samples();
  const auto tones = support::tone_segments(held);
  ASSERT_EQ(tones.size(), 1u);
  EXPECT_NEAR(tones[0].freq_hz, 440, 5);
  std::printf("the tone %.1f to %.1f ms, the file %.1f ms\n", tones[0].start_ms(),
              tones[0].end_ms(), ms_of(held.size()));
  // Bounds a busy machine still meets, far from the 3 s the tone asked for.
  EXPECT_GE(tones[0].duration_ms(), 250);
  EXPECT_LE(tones[0].duration_ms(), 1500) << "the tone went on after its player died";
  EXPECT_GE(ms_of(held.size()), tones[0].end_ms() + 450) << "the parent's silence is missing";
}

// The parent is told to end while its player sounds a tone of 3 s: the
// tone ends then, and the file is complete.
TEST_F(KilledRecording, AParentToldToEndSilencesTheRecordingThen) {
  int64_t told_ms = 0;
  {
    pty_session s(probe, {{"TONARELLO_AUDIO", "wav:" + wav_}, {"PROBE_CHILD", "tone"}}, 25, 80, "",
                  "", {"killed-child"});
    const int64_t started_ms = now_ms();
    // 400 ms into the player's run, however long the programs took to start.
    ASSERT_TRUE(wait_until(s, [&] { return s.tree().size() >= 2; }));
    const int64_t player_ms = now_ms();
    wait_until(s, [&] { return now_ms() - player_ms >= 400; });
    kill(s.pid(), SIGTERM);
    told_ms = now_ms() - started_ms;
    ASSERT_TRUE(s.wait_exit());
    EXPECT_TRUE(WIFSIGNALED(s.exit_status()) && WTERMSIG(s.exit_status()) == SIGTERM);
  }
  const std::vector<int16_t> held = samples();
  const auto tones = support::tone_segments(held);
  ASSERT_EQ(tones.size(), 1u);
  std::printf("told to end at %lld ms; the tone %.1f to %.1f ms, the file %.1f ms\n",
              static_cast<long long>(told_ms), tones[0].start_ms(), tones[0].end_ms(),
              ms_of(held.size()));
  EXPECT_GE(tones[0].duration_ms(), 100);
  EXPECT_LE(tones[0].end_ms(), static_cast<double>(told_ms) + 1000)
      << "the tone went on to the end of the wait it was in";
  EXPECT_LE(tones[0].end_ms(), 2500);
}

}  // namespace

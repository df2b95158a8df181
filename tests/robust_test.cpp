// What must hold when things go wrong: bad settings, a forged or foreign
// shared segment, a parent told to end while its child plays, a stop and a
// continue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "shared.h"
#include "support/process.h"
#include "support/pty_session.h"

namespace {

using testing_support::process_state;
using testing_support::pty_session;

std::string first_line(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

struct bad_setting {
  const char* name;
  const char* variable;
  const char* value;
};

class RobustSettings : public ::testing::TestWithParam<bad_setting> {};

TEST_P(RobustSettings, ABadValueIsOneClearLineAndStatusTwo) {
  support::ProcessRequest request;
  request.path = PROGRAM_DIR "/opentune";
  request.environment = {{GetParam().variable, GetParam().value}};
  for (const char* name : {"TONARELLO_CLOCK", "TONARELLO_AUDIO"})
    if (std::strcmp(name, GetParam().variable) != 0)
      request.environment.emplace_back(name, name[10] == 'C' ? "virtual" : "none");
  const auto result = support::run_process(request);
  ASSERT_TRUE(result.exited) << support::describe(result);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.stdout_text, "");
  ASSERT_FALSE(result.stderr_text.empty());
  EXPECT_EQ(result.stderr_text.find('\n'), result.stderr_text.size() - 1) << result.stderr_text;
  EXPECT_EQ(result.stderr_text.rfind("opentune: ", 0), 0u) << result.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(Values, RobustSettings,
                         ::testing::Values(bad_setting{"AudioWord", "TONARELLO_AUDIO", "loud"},
                                           bad_setting{"AudioWavWithoutPath", "TONARELLO_AUDIO",
                                                       "wav:"},
                                           bad_setting{"ClockWord", "TONARELLO_CLOCK", "fast"},
                                           bad_setting{"WavInMissingFolder", "TONARELLO_AUDIO",
                                                       "wav:/nonexistent-folder/x.wav"},
                                           bad_setting{"TraceInMissingFolder", "TONARELLO_TRACE",
                                                       "/nonexistent-folder/trace"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A segment as a parent would hand it over, then spoiled in one way.
struct segment_case {
  const char* name;
  std::function<void(tonarello::shared_segment&, int& fd)> spoil;
  bool trusted;
};

class RobustSegment : public ::testing::TestWithParam<segment_case> {};

TEST_P(RobustSegment, OnlyASoundSegmentFromTheParentIsTrusted) {
  int fd = -1;
  tonarello::shared_segment* seg = tonarello::create_shared_segment(fd);
  ASSERT_NE(seg, nullptr);
  ASSERT_GE(fd, 3);
  seg->clock.virtual_clock = 1;
  seg->clock.origin_ns = 1;
  seg->clock.virtual_ms = 5000;  // a trusted segment's clock shows in the trace
  ASSERT_TRUE(tonarello::shared_segment_valid(*seg, static_cast<int>(getpid())));
  GetParam().spoil(*seg, fd);
  ASSERT_GE(fd, 3);
  fcntl(fd, F_SETFD, 0);
  const std::string trace =
      ::testing::TempDir() + "segment_trace_" + GetParam().name + "_" + std::to_string(getpid());
  // A trusted child appends to its parent's trace: start with none.
  unlink(trace.c_str());
  support::ProcessRequest request;
  request.path = PROGRAM_DIR "/opentune";
  request.environment = {{"TONARELLO_CLOCK", "virtual"},
                         {"TONARELLO_AUDIO", "none"},
                         {"TONARELLO_TRACE", trace},
                         {"TONARELLO_SHARED", std::to_string(fd)}};
  const auto result = support::run_process(request);
  close(fd);
  munmap(seg, sizeof *seg);
  ASSERT_TRUE(result.exited) << support::describe(result);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(first_line(trace),
            GetParam().trusted ? "5000 opentune sound 123" : "0 opentune sound 123");
}

INSTANTIATE_TEST_SUITE_P(
    Variants, RobustSegment,
    ::testing::Values(
        segment_case{"Sound", [](tonarello::shared_segment&, int&) {}, true},
        segment_case{"ForeignCreator",
                     [](tonarello::shared_segment& s, int&) { s.header.creator_pid = 1; }, false},
        segment_case{"OtherVersion",
                     [](tonarello::shared_segment& s, int&) { s.header.version = 99; }, false},
        segment_case{"WrongMagic", [](tonarello::shared_segment& s, int&) { s.header.magic ^= 1; },
                     false},
        segment_case{"CursorOffScreen",
                     [](tonarello::shared_segment& s, int&) { s.screen.cursor.row = 25; }, false},
        segment_case{
            "GarbageColours",
            [](tonarello::shared_segment& s, int&) { s.screen.cells.at[3][7].attr.bg = 9; }, false},
        segment_case{"QueueOverfull",
                     [](tonarello::shared_segment& s, int&) { s.device.queue.head.store(5000); },
                     false},
        segment_case{"WavDescriptorNotAFile",
                     [](tonarello::shared_segment& s, int&) { s.recording.wav_fd = 0; }, false},
        segment_case{"Unsealed",
                     [](tonarello::shared_segment& s, int& fd) {
                       // The same bytes in memory that could be cut short
                       // under a reader.
                       const int open_fd = memfd_create("forged", MFD_CLOEXEC);
                       ASSERT_GE(open_fd, 0);
                       ASSERT_EQ(write(open_fd, &s, sizeof s), static_cast<ssize_t>(sizeof s));
                       close(fd);
                       fd = open_fd;
                     },
                     false},
        segment_case{"Garbage",
                     [](tonarello::shared_segment& s, int&) {
                       auto* bytes = reinterpret_cast<unsigned char*>(&s);
                       for (size_t i = 0; i < sizeof s; ++i)
                         bytes[i] = static_cast<unsigned char>(i * 7919u >> 3);
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each part of the segment is checked by the module that owns it, and the
// segment is trusted only when every part is sound.
struct part_case {
  const char* name;
  std::function<void(tonarello::shared_segment&)> spoil;
  std::function<bool(const tonarello::shared_segment&)> owner_accepts;
};

class RobustSegmentPart : public ::testing::TestWithParam<part_case> {};

TEST_P(RobustSegmentPart, TheOwnerRefusesItsSpoiledPartAndSoDoesTheSegment) {
  int fd = -1;
  tonarello::shared_segment* seg = tonarello::create_shared_segment(fd);
  ASSERT_NE(seg, nullptr);
  seg->clock.origin_ns = 1;
  const int me = static_cast<int>(getpid());
  ASSERT_TRUE(GetParam().owner_accepts(*seg));
  ASSERT_TRUE(tonarello::shared_segment_valid(*seg, me));
  GetParam().spoil(*seg);
  EXPECT_FALSE(GetParam().owner_accepts(*seg));
  EXPECT_FALSE(tonarello::shared_segment_valid(*seg, me));
  close(fd);
  munmap(seg, sizeof *seg);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, RobustSegmentPart,
    ::testing::Values(
        part_case{"ScreenCursor", [](auto& s) { s.screen.cursor.col = 80; },
                  [](const auto& s) { return tonarello::screen_memory_valid(s.screen); }},
        part_case{"DisplayRowLeftOut", [](auto& s) { s.display.rows.left_out = 25; },
                  [](const auto& s) { return tonarello::display_state_valid(s.display); }},
        part_case{"DisplayViewPen", [](auto& s) { s.display.view.pen.fg = 16; },
                  [](const auto& s) { return tonarello::display_state_valid(s.display); }},
        part_case{"ClockOrigin", [](auto& s) { s.clock.origin_ns = 0; },
                  [](const auto& s) { return tonarello::clock_state_valid(s.clock); }},
        part_case{"ClockFlag", [](auto& s) { s.clock.virtual_clock = 2; },
                  [](const auto& s) { return tonarello::clock_state_valid(s.clock); }},
        part_case{"SpeakerPitch", [](auto& s) { s.speaker.freq_hz = 70000; },
                  [](const auto& s) { return tonarello::speaker_state_valid(s.speaker); }},
        part_case{"DeviceQueue", [](auto& s) { s.device.queue.tail.store(4000); },
                  [](const auto& s) { return tonarello::device_state_valid(s.device); }},
        part_case{"RecordingOnAStandardStream", [](auto& s) { s.recording.wav_fd = 1; },
                  [](const auto& s) { return tonarello::recording_state_valid(s.recording); }},
        part_case{"RecordingError", [](auto& s) { s.recording.wav_error = -3; },
                  [](const auto& s) { return tonarello::recording_state_valid(s.recording); }},
        part_case{"PcSpeakerOnAStandardStream", [](auto& s) { s.pcspkr.fd = 2; },
                  [](const auto& s) { return tonarello::pcspkr_state_valid(s.pcspkr); }},
        part_case{"TraceError", [](auto& s) { s.trace.error = -1; },
                  [](const auto& s) { return tonarello::trace_state_valid(s.trace); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RobustSegmentSize, ASegmentCannotBeCutShortOrGrown) {
  int fd = -1;
  tonarello::shared_segment* seg = tonarello::create_shared_segment(fd);
  ASSERT_NE(seg, nullptr);
  ASSERT_GE(fd, 3);
  for (const off_t size : {off_t{0}, off_t{4096}, static_cast<off_t>(2 * sizeof *seg)}) {
    errno = 0;
    EXPECT_NE(ftruncate(fd, size), 0) << size;
    EXPECT_EQ(errno, EPERM) << size;
  }
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof *seg));
  close(fd);
  munmap(seg, sizeof *seg);
}

// A child that trusted a sound segment goes on safely while another process
// writes nonsense into it: every field it uses is its own, checked copy.
TEST(RobustSegmentChanged, AChildSurvivesASegmentSpoiledAfterTheCheck) {
  int fd = -1;
  tonarello::shared_segment* seg = tonarello::create_shared_segment(fd);
  ASSERT_NE(seg, nullptr);
  seg->display.model_on_terminal = 1;  // the child writes into the shared screen
  seg->clock.origin_ns = 1;            // the clock since boot: a trusted child's trace shows it
  ASSERT_TRUE(tonarello::shared_segment_valid(*seg, static_cast<int>(getpid())));
  fcntl(fd, F_SETFD, 0);
  const std::string trace = ::testing::TempDir() + "spoiled_trace_" + std::to_string(getpid());
  unlink(trace.c_str());
  support::ProcessRequest request;
  request.path = PROGRAM_DIR "/conprobe";
  request.environment = {{"TONARELLO_AUDIO", "none"},
                         {"TONARELLO_TRACE", trace},
                         {"PROBE_CHILD", "busy"},
                         {"TONARELLO_SHARED", std::to_string(fd)}};
  std::atomic<bool> done{false};
  support::ProcessResult result;
  std::thread child([&] {
    result = support::run_process(request);
    done = true;
  });
  // Once the child has taken the segment (its first traced call), the
  // segment is spoiled over and over until it ends.
  while (!done && first_line(trace).empty()) usleep(1000);
  const std::string trusted = first_line(trace);
  for (int i = 0; !done; ++i) {
    seg->screen.cursor = {1000 + i, -1000 - i};
    seg->display.view.cursor = {-5, 4000};
    seg->display.view.pen = {200, 200};
    seg->display.view.cells_known = 7;
    seg->screen.cells.at[0][i % 80].attr = {99, 99};
    seg->display.view.cells.at[24][i % 80].attr = {99, 99};
    seg->recording.wav_fd = 0;
    seg->pcspkr.fd = 1;
    seg->recording.synth.pending_count = 0xFFFFFFFFu;
    seg->recording.synth.pending_first = 0x7FFFFFFFu;
    seg->clock.virtual_clock = 3;
  }
  child.join();
  close(fd);
  munmap(seg, sizeof *seg);
  unlink(trace.c_str());
  // Alone, the child's clock would start at 0.
  EXPECT_NE(trusted.rfind("0.", 0), 0u) << "the child did not trust the segment: " << trusted;
  EXPECT_NE(trusted, "");
  ASSERT_TRUE(result.exited) << support::describe(result);
  EXPECT_EQ(result.exit_status, 0);
}

TEST(RobustSegmentName, ANameThatIsNoDescriptorIsIgnored) {
  for (const char* name : {"", "abc", "0", "2", "99999", "7x", "-3"}) {
    support::ProcessRequest request;
    request.path = PROGRAM_DIR "/exittune";
    request.environment = {
        {"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}, {"TONARELLO_SHARED", name}};
    const auto result = support::run_process(request);
    ASSERT_TRUE(result.exited) << name << ": " << support::describe(result);
    EXPECT_EQ(result.exit_status, 0) << name;
    EXPECT_EQ(result.stdout_text, "Adaptation,Arrangement,and Programming by Quennelsworth\n")
        << name;
  }
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(RobustEnding, AParentToldToEndTakesTheChildItWaitsFor) {
  // Real time: the opening tune plays for 42 s unless ended.
  pty_session s(PROGRAM_DIR "/tonarela", {{"TONARELLO_AUDIO", "none"}});
  ASSERT_TRUE(s.settle(150));
  const auto tree = s.tree();
  ASSERT_EQ(tree.size(), 2u) << "the opening player runs";
  kill(s.pid(), SIGTERM);
  ASSERT_TRUE(s.wait_exit(3000));
  EXPECT_TRUE(WIFSIGNALED(s.exit_status()) && WTERMSIG(s.exit_status()) == SIGTERM);
  // Reaped by tonarela before it ended.
  EXPECT_FALSE(alive(tree[1]));
  // The terminal's own line mode is back (a snapshot taken at the start
  // could already be the program's raw mode).
  struct termios after;
  ASSERT_EQ(tcgetattr(s.master_fd(), &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
  // The welcome panel stays on the screen.
  EXPECT_EQ(s.text(15, 5, 9), "THANK YOU");
}

TEST(RobustEnding, AfterStopAndContinueRawModeAndTheScreenComeBack) {
  pty_session s(PROGRAM_DIR "/tonarela",
                {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}});
  ASSERT_TRUE(s.settle());
  s.send("x");
  ASSERT_TRUE(s.settle());
  kill(s.pid(), SIGSTOP);
  usleep(50000);
  // Meanwhile a shell takes the terminal back to cooked mode.
  struct termios cooked;
  ASSERT_EQ(tcgetattr(s.master_fd(), &cooked), 0);
  cooked.c_lflag |= ECHO | ICANON | ISIG;
  ASSERT_EQ(tcsetattr(s.master_fd(), TCSANOW, &cooked), 0);
  const size_t before = s.output().size();
  kill(s.pid(), SIGCONT);
  ASSERT_TRUE(s.settle());
  struct termios now;
  ASSERT_EQ(tcgetattr(s.master_fd(), &now), 0);
  EXPECT_EQ(now.c_lflag & (ECHO | ICANON | ISIG), 0u);
  // The whole screen was drawn again.
  EXPECT_GT(s.output().size() - before, 500u);
  EXPECT_EQ(s.text(14, 17, 22), "ON-SCREEN SHEET MUSIC.");
  // And keys still act.
  s.send("\x1b");
  usleep(120000);
  ASSERT_TRUE(s.wait_exit());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
}

}  // namespace

namespace {

TEST(RobustEnding, APlayerStoppedAtAPromptGivesTheTerminalBackAndTakesItAgain) {
  // Real time: the opening tune is playing when Ctrl-Z comes.
  const struct termios shell = testing_support::fresh_pty_modes();
  pty_session s(PROGRAM_DIR "/opentune", {{"TONARELLO_AUDIO", "none"}}, 25, 80, "$ ", "", {}, true);
  ASSERT_TRUE(s.settle(150));
  const pid_t player = s.program_pid();
  ASSERT_NE(player, s.pid());
  struct termios playing;
  ASSERT_EQ(tcgetattr(s.master_fd(), &playing), 0);
  EXPECT_EQ(playing.c_lflag & ECHO, 0u) << "keys typed meanwhile are not echoed";
  EXPECT_NE(playing.c_lflag & ICANON, 0u);
  s.send("\x1a");  // Ctrl-Z
  for (int i = 0; i < 100 && process_state(player) != 'T'; ++i) usleep(10000);
  ASSERT_EQ(process_state(player), 'T');
  struct termios stopped;
  ASSERT_EQ(tcgetattr(s.master_fd(), &stopped), 0);
  EXPECT_EQ(stopped.c_lflag, shell.c_lflag) << "the shell gets its terminal back";
  kill(player, SIGCONT);
  for (int i = 0; i < 100 && process_state(player) == 'T'; ++i) usleep(10000);
  usleep(50000);
  struct termios resumed;
  ASSERT_EQ(tcgetattr(s.master_fd(), &resumed), 0);
  EXPECT_EQ(resumed.c_lflag & ECHO, 0u);
  s.send("\x03");  // Ctrl-C ends it cleanly, as a shell command
  ASSERT_TRUE(s.wait_exit(3000));
  struct termios after;
  ASSERT_EQ(tcgetattr(s.master_fd(), &after), 0);
  EXPECT_EQ(after.c_lflag, shell.c_lflag);
}

}  // namespace

// What must hold when things go wrong: bad settings, a forged or foreign
// shared segment, a segment spoiled before the parent takes back what its
// child handed over, a parent told to end while its child plays, a stop and
// a continue.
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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device_state.h"
#include "outputs.h"
#include "shared.h"
#include "sound/recorder.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/segment_parts.h"
#include "support/wav_file.h"

namespace {

using testing_support::process_state;
using testing_support::pty_session;

// An absent or empty file gives an empty string, because getline leaves the line empty. The wait
// for a child's first traced call relies on this to mean "not yet".
std::string first_line(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// One wrong environment setting. The name becomes the last part of the test's own name, so it may
// hold only letters and digits and must differ from the others.
struct bad_setting {
  const char* name;
  const char* variable;
  const char* value;
};

class RobustSettings : public ::testing::TestWithParam<bad_setting> {};

// The child gets the one bad value and sound values for the settings beside it, so that exit
// status 2 can come only from the value under test. Nothing may reach standard output, and
// standard error holds a single line.
TEST_P(RobustSettings, ABadValueIsOneClearLineAndStatusTwo) {
  support::ProcessRequest request;
  request.path = PROGRAM_DIR "/opentune";
  request.environment = {{GetParam().variable, GetParam().value}};
  // Fills in the clock and audio settings unless one of them is the setting under test. The prefix
  // "TONARELLO_" is 10 characters long, so name[10] is the 'C' of CLOCK or the 'A' of AUDIO and
  // picks "virtual" or "none". In the trace case both are added.
  for (const char* name : {"TONARELLO_CLOCK", "TONARELLO_AUDIO"})
    if (std::strcmp(name, GetParam().variable) != 0)
      request.environment.emplace_back(name, name[10] == 'C' ? "virtual" : "none");
  const auto result = support::run_process(request);
  ASSERT_TRUE(result.exited) << support::describe(result);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.stdout_text, "");
  // Must come before the newline check: for an empty text size() - 1 wraps round to npos, which is
  // also what find returns, and the comparison would pass.
  ASSERT_FALSE(result.stderr_text.empty());
  // The first newline is also the last character, so the message is exactly one finished line.
  EXPECT_EQ(result.stderr_text.find('\n'), result.stderr_text.size() - 1) << result.stderr_text;
  // With a start position of 0, rfind can match at the beginning only, so this asks whether the
  // line starts with the program's name.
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
  // Gets the descriptor by reference, as a case may close it and put another in its place; the
  // test goes on with whatever number is left there.
  std::function<void(tonarello::shared_segment&, int& fd)> spoil;
  // Whether the child is expected to take the segment over. It shows in the first trace time, not
  // in the exit status, which is 0 either way.
  bool trusted;
};

class RobustSegment : public ::testing::TestWithParam<segment_case> {};

// Builds a sound segment, spoils it in one way and starts a real child on it. The child's virtual
// clock tells the outcome: a trusted segment makes the first traced call happen at 5000 ms, a
// refused one leaves the child with its own clock at 0. In both cases the tune must play to its
// end.
TEST_P(RobustSegment, OnlyASoundSegmentFromTheParentIsTrusted) {
  int fd = -1;
  tonarello::shared_segment* seg = tonarello::create_shared_segment(fd);
  ASSERT_NE(seg, nullptr);
  // Numbers 0 to 2 are the standard streams, which the child needs for itself.
  ASSERT_GE(fd, 3);
  seg->clock.virtual_clock = 1;
  seg->clock.origin_ns = 1;
  seg->clock.virtual_ms = 5000;  // a trusted segment's clock shows in the trace
  // Proves that the segment is sound before it is spoiled, so that a refusal later on is due to
  // the case's change and not to the values set above.
  ASSERT_TRUE(tonarello::shared_segment_valid(*seg, static_cast<int>(getpid())));
  // A fatal assertion inside the spoiler leaves only the lambda, not this test, and the descriptor
  // may have been replaced; hence the second check of the number below.
  GetParam().spoil(*seg, fd);
  ASSERT_GE(fd, 3);
  // Clears close-on-exec, so that the descriptor stays open under the same number in the child,
  // which learns that number from TONARELLO_SHARED.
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
  // The process has ended by now, so nobody else needs the descriptor. Closing it does not undo
  // the mapping, which is why munmap follows.
  close(fd);
  munmap(seg, tonarello::shared_segment_bytes());
  ASSERT_TRUE(result.exited) << support::describe(result);
  EXPECT_EQ(result.exit_status, 0);
  // The line reads time, program, call, argument. Only the time differs between the two outcomes:
  // 5000 comes from the segment's virtual_ms, 0 from a clock the child started itself.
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
                     [](tonarello::shared_segment& s, int&) {
                       support::device_of(s).queue.head.store(5000);
                     },
                     false},
        segment_case{
            "WavDescriptorNotAFile",
            [](tonarello::shared_segment& s, int&) { support::recording_of(s).wav_fd = 0; }, false},
        segment_case{"RecordingIntoADevice",
                     [](tonarello::shared_segment& s, int&) {
                       // As a parent records into a pipe or a device: the
                       // child records on into it.
                       const int null_fd = open("/dev/null", O_WRONLY);
                       // Opened without O_CLOEXEC, so the number given to record_begin still
                       // stands for /dev/null in the child after exec.
                       ASSERT_GE(null_fd, 3);
                       tonarello::record_begin(support::recording_of(s), null_fd, 0.25f,
                                               tonarello::speaker_model::ideal);
                     },
                     true},
        segment_case{"Unsealed",
                     [](tonarello::shared_segment& s, int& fd) {
                       // The same bytes in memory that could be cut short
                       // under a reader.
                       const int open_fd = memfd_create("forged", MFD_CLOEXEC);
                       // Created without MFD_ALLOW_SEALING, so the file carries no seal against
                       // shrinking. The contents, creator included, are the same as in the sound
                       // segment; the missing seals are the one thing by which the child can tell.
                       ASSERT_GE(open_fd, 0);
                       const size_t length = tonarello::shared_segment_bytes();
                       // Copies straight from the mapping. A short write would also give a segment
                       // that is refused, but for its length, so the full count is required.
                       ASSERT_EQ(write(open_fd, &s, length), static_cast<ssize_t>(length));
                       close(fd);
                       // Hands the new descriptor to the test, which passes it on and closes it.
                       // The old one is closed just above, while the mapping behind s stays usable
                       // without it.
                       fd = open_fd;
                     },
                     false},
        segment_case{"Garbage",
                     [](tonarello::shared_segment& s, int&) {
                       auto* bytes = reinterpret_cast<unsigned char*>(&s);
                       // A fixed pattern instead of random numbers, so each run sees the same
                       // bytes. The product is taken before the shift: index 0 gives 0, index 1
                       // gives 7919 >> 3 = 989, kept as 221, and index 2 gives 1979, kept as 187.
                       // The header is overwritten with the rest.
                       for (size_t i = 0; i < tonarello::shared_segment_bytes(); ++i)
                         bytes[i] = static_cast<unsigned char>(i * 7919u >> 3);
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// A segment refused for one of its parts is still known for the parent's:
// the child then runs as if alone, but knows that its parent reads the
// terminal. One with another header is no parent's.
TEST(RobustSegmentParent, ARefusedPartStillShowsTheParentAForeignHeaderDoesNot) {
  // Two separate answers are expected: whether the segment is adopted, and whether its header
  // shows that it came from the parent. A spoiled cursor gives no and yes, a foreign creator gives
  // no twice.
  struct parent_case {
    const char* name;
    std::function<void(tonarello::shared_segment&)> spoil;
    bool adopted;
    bool from_parent;
  };
  const parent_case cases[] = {
      {"Sound", [](tonarello::shared_segment&) {}, true, true},
      {"CursorOffScreen", [](tonarello::shared_segment& s) { s.screen.cursor.row = 25; }, false,
       true},
      {"WavDescriptorNotAFile",
       [](tonarello::shared_segment& s) { support::recording_of(s).wav_fd = 0; }, false, true},
      {"ForeignCreator", [](tonarello::shared_segment& s) { s.header.creator_pid = 1; }, false,
       false},
      {"WrongMagic", [](tonarello::shared_segment& s) { s.header.magic ^= 1; }, false, false},
  };
  for (const parent_case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    tonarello::shared_segment* seg = tonarello::create_shared_segment(fd);
    ASSERT_NE(seg, nullptr);
    ASSERT_GE(fd, 3);
    // A clock origin of 0 is refused, as the ClockOrigin case further down shows, so a fresh
    // segment needs some other value before it can count as sound.
    seg->clock.origin_ns = 1;
    c.spoil(*seg);
    tonarello::shared_segment* live = nullptr;
    // Starts as the opposite of the expected answer, so the check below fails unless
    // adopt_shared_segment really writes it.
    bool from_parent = !c.from_parent;
    // This process plays both sides: it made the segment and passes its own pid as the parent's.
    // Adoption yields two things to give back, the live mapping and an object of the test's own.
    tonarello::shared_segment* own =
        tonarello::adopt_shared_segment(fd, static_cast<int>(getpid()), live, &from_parent);
    EXPECT_EQ(own != nullptr, c.adopted);
    EXPECT_EQ(from_parent, c.from_parent);
    if (live) munmap(live, sizeof *live);
    // Null when the segment was refused, and delete does nothing then.
    delete own;
    close(fd);
    munmap(seg, tonarello::shared_segment_bytes());
  }
}

// Each part of the segment is checked by the module that owns it, and the
// segment is trusted only when every part is sound.
struct part_case {
  const char* name;
  std::function<void(tonarello::shared_segment&)> spoil;
  // The check of the module that owns the spoiled part, called directly. It lets the test tell a
  // refusal by that module from one by some other part of the segment.
  std::function<bool(const tonarello::shared_segment&)> owner_accepts;
};

// Works within one process: unlike RobustSegment it starts no child and calls the checks
// themselves.
class RobustSegmentPart : public ::testing::TestWithParam<part_case> {};

// Both checks must pass before the change and fail after it. The first half shows that the spoiled
// field alone causes the refusal, the second that shared_segment_valid really asks the owning
// module.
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
  munmap(seg, tonarello::shared_segment_bytes());
}

// Several values lie just past the last good one, where a comparison off by one would show: column
// 80 on a screen whose columns run from 0 to 79, row 25 where rows run from 0 to 24, a flag of 2
// where 0 and 1 are used.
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
        part_case{
            "DeviceQueue", [](auto& s) { support::device_of(s).queue.tail.store(4000); },
            [](const auto& s) { return tonarello::device_state_valid(support::device_of(s)); }},
        part_case{"RecordingOnAStandardStream",
                  [](auto& s) { support::recording_of(s).wav_fd = 1; },
                  [](const auto& s) {
                    // Descriptor 1 is standard output; samples written there would land among the
                    // program's own text.
                    return tonarello::recording_state_valid(support::recording_of(s));
                  }},
        part_case{"RecordingError", [](auto& s) { support::recording_of(s).wav_error = -3; },
                  [](const auto& s) {
                    return tonarello::recording_state_valid(support::recording_of(s));
                  }},
        part_case{
            "PcSpeakerOnAStandardStream", [](auto& s) { support::pcspkr_of(s).fd = 2; },
            [](const auto& s) { return tonarello::pcspkr_state_valid(support::pcspkr_of(s)); }},
        part_case{"TraceError", [](auto& s) { s.trace.error = -1; },
                  [](const auto& s) { return tonarello::trace_state_valid(s.trace); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The size has to be fixed because touching a mapped page beyond the end of a shortened file
// raises SIGBUS, which no check of the contents could prevent. The seals on the memory file make
// the kernel refuse the change.
TEST(RobustSegmentSize, ASegmentCannotBeCutShortOrGrown) {
  int fd = -1;
  tonarello::shared_segment* seg = tonarello::create_shared_segment(fd);
  ASSERT_NE(seg, nullptr);
  ASSERT_GE(fd, 3);
  // Zero and 4096 try to shrink the segment, twice its length tries to grow it.
  for (const off_t size :
       {off_t{0}, off_t{4096}, static_cast<off_t>(2 * tonarello::shared_segment_bytes())}) {
    // Cleared in each round, so that an EPERM left by the round before cannot stand in for this
    // one's.
    errno = 0;
    EXPECT_NE(ftruncate(fd, size), 0) << size;
    EXPECT_EQ(errno, EPERM) << size;
  }
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // The refused calls must also have changed nothing.
  EXPECT_EQ(st.st_size, static_cast<off_t>(tonarello::shared_segment_bytes()));
  close(fd);
  munmap(seg, tonarello::shared_segment_bytes());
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
  // Lets the descriptor outlive the exec in the child.
  fcntl(fd, F_SETFD, 0);
  const std::string trace = ::testing::TempDir() + "spoiled_trace_" + std::to_string(getpid());
  // The wait below takes the first line in this file as the child's sign of life, so a file left
  // from before would end it too early.
  unlink(trace.c_str());
  support::ProcessRequest request;
  request.path = PROGRAM_DIR "/conprobe";
  request.environment = {{"TONARELLO_AUDIO", "none"},
                         {"TONARELLO_TRACE", trace},
                         {"PROBE_CHILD", "busy"},
                         {"TONARELLO_SHARED", std::to_string(fd)}};
  // The only thing both threads touch while the child runs. The result is written before the flag
  // is set and is read here only after join, so it needs no lock.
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
  // Writes again and again without pause, since the child may write good values over the bad ones.
  // The index changes the cursor on each pass and moves the bad colours along the columns 0 to 79.
  for (int i = 0; !done; ++i) {
    seg->screen.cursor = {1000 + i, -1000 - i};
    seg->display.view.cursor = {-5, 4000};
    seg->display.view.pen = {200, 200};
    seg->display.view.cells_known = 7;
    seg->screen.cells.at[0][i % 80].attr = {99, 99};
    seg->display.view.cells.at[24][i % 80].attr = {99, 99};
    support::recording_of(*seg).wav_fd = 0;
    support::pcspkr_of(*seg).fd = 1;
    // Count and start are both huge, so an index worked out from the shared values instead of a
    // checked copy would lie far outside the synth's memory.
    support::recording_of(*seg).synth.pending_count = 0xFFFFFFFFu;
    support::recording_of(*seg).synth.pending_first = 0x7FFFFFFFu;
    seg->clock.virtual_clock = 3;
  }
  child.join();
  close(fd);
  munmap(seg, tonarello::shared_segment_bytes());
  unlink(trace.c_str());
  // Alone, the child's clock would start at 0.
  EXPECT_NE(trusted.rfind("0.", 0), 0u) << "the child did not trust the segment: " << trusted;
  // An empty string also passes the check above, as it does not start with "0.", so it is ruled
  // out here.
  EXPECT_NE(trusted, "");
  // False if a signal ended the child, which is how a bad memory access through the spoiled fields
  // would show.
  ASSERT_TRUE(result.exited) << support::describe(result);
  EXPECT_EQ(result.exit_status, 0);
}

// The values cover words, standard streams, a number followed by a letter, a negative number and a
// number that should not be open. With each the player must run as if it had no parent: full text,
// status 0, no complaint that stops it.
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

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A child that has ended
// but was not waited for still counts as alive, so false here also means that it was reaped.
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// The signal goes to the parent alone. For the test to pass, the parent has to end its child, wait
// for it, restore the terminal and then end itself, within 3 seconds and not after the tune's 42.
TEST(RobustEnding, AParentToldToEndTakesTheChildItWaitsFor) {
  // Real time: the opening tune plays for 42 s unless ended.
  pty_session s(PROGRAM_DIR "/tonarela", {{"TONARELLO_AUDIO", "none"}});
  ASSERT_TRUE(s.settle(150));
  const auto tree = s.tree();
  // The parent and one child; the second entry is the player whose end is checked below.
  ASSERT_EQ(tree.size(), 2u) << "the opening player runs";
  kill(s.pid(), SIGTERM);
  ASSERT_TRUE(s.wait_exit(3000));
  // The status must show death by SIGTERM, not a plain exit, so that whoever started the program
  // sees why it ended.
  EXPECT_TRUE(WIFSIGNALED(s.exit_status()) && WTERMSIG(s.exit_status()) == SIGTERM);
  // Reaped by tonarela before it ended.
  EXPECT_FALSE(alive(tree[1]));
  // The terminal's own line mode is back (a snapshot taken at the start
  // could already be the program's raw mode).
  struct termios after;
  // Asked through the master side, which on Linux reports the line settings of the terminal the
  // program used; it works although the program is gone.
  ASSERT_EQ(tcgetattr(s.master_fd(), &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
  // The welcome panel stays on the screen.
  EXPECT_EQ(s.text(15, 5, 9), "THANK YOU");
}

// SIGSTOP cannot be caught, so the program has no chance to put the terminal in order before it
// stops. All repair must happen on SIGCONT: raw mode set again and the full screen drawn, as the
// shell may have changed both meanwhile.
TEST(RobustEnding, AfterStopAndContinueRawModeAndTheScreenComeBack) {
  pty_session s(PROGRAM_DIR "/tonarela",
                {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}});
  ASSERT_TRUE(s.settle());
  s.send("x");
  ASSERT_TRUE(s.settle());
  kill(s.pid(), SIGSTOP);
  // Gives the stop time to take effect before the terminal's modes are changed from outside.
  usleep(50000);
  // Meanwhile a shell takes the terminal back to cooked mode.
  struct termios cooked;
  ASSERT_EQ(tcgetattr(s.master_fd(), &cooked), 0);
  cooked.c_lflag |= ECHO | ICANON | ISIG;
  ASSERT_EQ(tcsetattr(s.master_fd(), TCSANOW, &cooked), 0);
  // Marks where the output stands, so that only what is drawn after the continue is counted.
  const size_t before = s.output().size();
  kill(s.pid(), SIGCONT);
  ASSERT_TRUE(s.settle());
  struct termios now;
  ASSERT_EQ(tcgetattr(s.master_fd(), &now), 0);
  // All three flags were switched on by hand above, so finding them off shows that the program set
  // raw mode anew.
  EXPECT_EQ(now.c_lflag & (ECHO | ICANON | ISIG), 0u);
  // The whole screen was drawn again.
  EXPECT_GT(s.output().size() - before, 500u);
  // Checked besides the byte count, as a long output alone would not prove that the right screen
  // came back.
  EXPECT_EQ(s.text(14, 17, 22), "ON-SCREEN SHEET MUSIC.");
  // And keys still act.
  s.send("\x1b");
  usleep(120000);
  ASSERT_TRUE(s.wait_exit());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
}

}  // namespace

namespace {

// Unlike the raw-mode program above, a lone player keeps the line mode and switches off only the
// echo. Ctrl-Z is turned into a signal by the terminal, so here the player can react before it
// stops: it must give back the shell's modes, take them again on SIGCONT and give them back once
// more at the end.
TEST(RobustEnding, APlayerStoppedAtAPromptGivesTheTerminalBackAndTakesItAgain) {
  // Real time: the opening tune is playing when Ctrl-Z comes.
  const struct termios shell = testing_support::fresh_pty_modes();
  pty_session s(PROGRAM_DIR "/opentune", {{"TONARELLO_AUDIO", "none"}}, 25, 80, "$ ", "", {}, true);
  ASSERT_TRUE(s.settle(150));
  const pid_t player = s.program_pid();
  // The player is not the process the session started. The signal and the state checks below must
  // go to the player's pid, not to the session's.
  ASSERT_NE(player, s.pid());
  struct termios playing;
  ASSERT_EQ(tcgetattr(s.master_fd(), &playing), 0);
  EXPECT_EQ(playing.c_lflag & ECHO, 0u) << "keys typed meanwhile are not echoed";
  // Line mode is still on, so only the echo was taken away.
  EXPECT_NE(playing.c_lflag & ICANON, 0u);
  s.send("\x1a");  // Ctrl-Z
  // Waits up to 100 times 10 ms, one second in all, for the state letter 'T', which Linux shows
  // for a stopped process.
  for (int i = 0; i < 100 && process_state(player) != 'T'; ++i) usleep(10000);
  ASSERT_EQ(process_state(player), 'T');
  struct termios stopped;
  ASSERT_EQ(tcgetattr(s.master_fd(), &stopped), 0);
  // Compares the whole set of local flags with the fresh terminal's, not just the echo.
  EXPECT_EQ(stopped.c_lflag, shell.c_lflag) << "the shell gets its terminal back";
  kill(player, SIGCONT);
  for (int i = 0; i < 100 && process_state(player) == 'T'; ++i) usleep(10000);
  // The process leaves state 'T' as soon as it is continued, before its own code has had time to
  // set the modes, hence this extra pause.
  usleep(50000);
  struct termios resumed;
  ASSERT_EQ(tcgetattr(s.master_fd(), &resumed), 0);
  EXPECT_EQ(resumed.c_lflag & ECHO, 0u);
  s.send("\x03");  // Ctrl-C ends it cleanly, as a shell command
  ASSERT_TRUE(s.wait_exit(3000));
  struct termios after;
  ASSERT_EQ(tcgetattr(s.master_fd(), &after), 0);
  // The second return of the terminal, this time after an ending by Ctrl-C.
  EXPECT_EQ(after.c_lflag, shell.c_lflag);
}

// The parent's side of the segment. A child (conprobe's held part) draws
// "CHILD", sounds 330 Hz from 50 to 100 ms, hands its segment back and is
// held at its very end; meanwhile the test spoils the segment, through the
// parent's descriptor under /proc as any process of the same user can.
// Then the parent (conprobe hand-back) takes back what it finds, writes
// " AFTER" and sounds 392 Hz for 50 ms.
struct parent_descriptors {
  int segment = -1;
  int wav = -1;
  int trace = -1;
};

// What one run left behind, gathered so that the checks can follow after the processes and the
// scratch files are gone.
struct hand_back_run {
  // The raw status from wait; it stays -1 if the parent did not end in time.
  int status = -1;
  bool nul_on_terminal = false;  // samples or events written onto it
  std::string terminal;          // what came out
  std::string row;               // the third row once it ended
  std::string wav_error;         // why the recording is unsound
  // Stays empty if the recording could not be read.
  std::vector<support::tone_segment> tones;
  // Only the first line that fails the check is kept.
  std::string bad_trace_line;
};

using spoiler = std::function<void(tonarello::shared_segment&, const parent_descriptors&)>;

// Taken from the steady clock, so that a change of the system's date cannot stretch or cut a
// deadline.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string link_of(pid_t pid, const std::string& fd) {
  char buf[4096];
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + fd;
  // readlink adds no closing zero, so the string is built from the returned length. A failed call
  // gives an empty string, which matches none of the targets looked for.
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

parent_descriptors descriptors_of(pid_t pid, const std::string& wav, const std::string& trace) {
  parent_descriptors d;
  // Tries the numbers 3 to 63; those not open give an empty link and are passed over.
  for (int fd = 3; fd < 64; ++fd) {
    const std::string target = link_of(pid, std::to_string(fd));
    // Looked for inside the link and not compared whole, because Linux puts a slash before a
    // memory file's name and "(deleted)" after it.
    if (target.find("memfd:tonarello-screen") != std::string::npos) d.segment = fd;
    if (target == wav) d.wav = fd;
    if (target == trace) d.trace = fd;
  }
  return d;
}

// Accepts only a time, a program, one of three calls, and then nothing but digits and spaces.
// Bytes of a recording or a segment written into the trace break this form.
bool trace_line_sound(const std::string& line) {
  char program[64];
  char call[64];
  double at = 0;
  int used = 0;
  // The widths of 63 leave room for the closing zero. %n is not counted in the result, so 3 means
  // that all three fields were read; an empty line gives less and is refused.
  if (std::sscanf(line.c_str(), "%lf %63s %63s%n", &at, program, call, &used) != 3) return false;
  const std::string c = call;
  if (c != "sound" && c != "nosound" && c != "delay") return false;
  // For "5000 opentune sound 123" used is 19, which leaves " 123". The rest is cut from the string
  // itself, so bytes after a zero byte, where sscanf stopped, are examined too. An empty rest is
  // accepted.
  const std::string rest = line.substr(static_cast<size_t>(used));
  return rest.find_first_not_of(" 0123456789") == std::string::npos;
}

// continued: the parent is sent SIGCONT while the child is held, so that it
// draws the screen again from what the child published, spoiled.
hand_back_run run_hand_back(const spoiler& spoil, bool continued = false) {
  hand_back_run r;
  char folder[] = "/tmp/tonarello-handback-XXXXXX";
  // Fills in the X's of the array in place, so the name is read from it only afterwards.
  if (!mkdtemp(folder)) {
    r.wav_error = "no scratch folder";
    // The status is still -1 here, so expect_unharmed fails and the run cannot pass by doing
    // nothing.
    return r;
  }
  const std::string dir = folder;
  const std::string wav = dir + "/run.wav";
  const std::string trace = dir + "/trace";
  const std::string ready = dir + "/ready";
  const std::string go = dir + "/go";
  {
    // Lives in a block of its own, so the session is closed before the recording and the trace are
    // read.
    pty_session s(PROGRAM_DIR "/conprobe",
                  {{"TONARELLO_CLOCK", "virtual"},
                   {"TONARELLO_AUDIO", "wav:" + wav},
                   {"TONARELLO_TRACE", trace},
                   {"PROBE_CHILD", "held"},
                   {"PROBE_HOLD", dir}},
                  25, 80, "", "", {"hand-back"});
    // At most 10 seconds; after that the run goes on, and a missing segment is reported below.
    const int64_t give_up = steady_ms() + 10000;
    while (access(ready.c_str(), F_OK) != 0 && steady_ms() < give_up) s.settle(0, 20);
    const parent_descriptors fds = descriptors_of(s.pid(), wav, trace);
    int segment = -1;
    if (fds.segment >= 0)
      segment =
          open(("/proc/" + std::to_string(s.pid()) + "/fd/" + std::to_string(fds.segment)).c_str(),
               O_RDWR | O_CLOEXEC);
    // MAP_SHARED is essential: with a private mapping the changes would stay in the test and the
    // parent would read an unspoiled segment.
    void* memory = segment < 0 ? MAP_FAILED
                               : mmap(nullptr, tonarello::shared_segment_bytes(),
                                      PROT_READ | PROT_WRITE, MAP_SHARED, segment, 0);
    if (memory != MAP_FAILED) {
      spoil(*static_cast<tonarello::shared_segment*>(memory), fds);
      // The written bytes belong to the shared memory, not to this mapping, so they stay for the
      // parent.
      munmap(memory, tonarello::shared_segment_bytes());
    } else {
      // Records the failure without leaving, so that the "go" file is still made and the held
      // child is released.
      ADD_FAILURE() << "the parent's segment could not be mapped";
    }
    if (segment >= 0) close(segment);
    if (continued) {
      // Sent before the child is released, so the parent draws from the spoiled segment while it
      // is still waiting for the hand-back.
      kill(s.pid(), SIGCONT);
      s.settle(100, 1000);
    }
    // Only the file's existence is needed, so it is created empty and closed at once.
    close(open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (s.wait_exit(10000)) r.status = s.exit_status();
    r.terminal = s.output();
    // Text and control sequences hold no zero bytes, while samples and binary events commonly do.
    r.nul_on_terminal = r.terminal.find('\0') != std::string::npos;
    r.row = s.row_text(3);
  }
  try {
    r.tones = support::tone_segments(support::read_wav(wav));
  } catch (const std::exception& e) {
    // Kept as a result instead of ending the run, so that the trace is still read and the folder
    // emptied.
    r.wav_error = e.what();
  }
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);)
    if (!trace_line_sound(line) && r.bad_trace_line.empty()) r.bad_trace_line = line;
  for (const std::string& file : {wav, trace, ready, go}) unlink(file.c_str());
  // Works only on an empty folder, so a file that is not in the list above would keep it in place.
  rmdir(dir.c_str());
  return r;
}

// The whole screen row as drawn: the child's text where it was taken back,
// else the parent's own, with the parent's text after it.
const std::string taken_row = "BEFORE CHILD AFTER";
// Two blanks in the middle: the parent's text ends with one and its later text begins with one,
// with the child's five letters absent between them.
const std::string refused_row = "BEFORE  AFTER";

std::string row_start(const hand_back_run& r) {
  // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is an empty
  // string.
  return r.row.substr(0, r.row.find_last_not_of(' ') + 1);
}

// What must hold however the segment was spoiled.
void expect_unharmed(const hand_back_run& r) {
  // A run that timed out has status -1, which is no normal exit, and so fails here as well.
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
      << "status " << r.status << (WIFSIGNALED(r.status) ? " (a signal)" : "");
  EXPECT_FALSE(r.nul_on_terminal) << "binary data written onto the terminal";
  EXPECT_EQ(r.terminal.find("cannot"), std::string::npos) << "an error that never happened";
  EXPECT_EQ(r.wav_error, "");
  EXPECT_EQ(r.bad_trace_line, "") << "something else written into the trace";
}

// How a run ended, in a few words, for the record.
std::string summary(const hand_back_run& r) {
  // The value -1 is tested first because, read as a wait status, it would show up as "status 255".
  std::string text = r.status == -1 ? "did not end"
                     : WIFSIGNALED(r.status)
                         ? "killed by signal " + std::to_string(WTERMSIG(r.status))
                         : "status " + std::to_string(WEXITSTATUS(r.status));
  if (r.nul_on_terminal) text += ", binary data on the terminal";
  const size_t error = r.terminal.find("cannot");
  if (error != std::string::npos)
    text += ", said \"" + r.terminal.substr(error, r.terminal.find(':', error) - error) + "\"";
  if (!r.wav_error.empty()) text += ", recording unsound";
  if (!r.bad_trace_line.empty()) text += ", trace spoiled";
  return text + ", row \"" + row_start(r) + "\"";
}

// An expected tone. The start and end are in milliseconds from the beginning of the recording.
struct tone_seen {
  double freq_hz;
  double start_ms;
  double end_ms;
};

void expect_tones(const hand_back_run& r, const std::vector<tone_seen>& want) {
  // A different number of tones stops this function here, before the loop could index past the
  // shorter list.
  ASSERT_EQ(r.tones.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Two per cent of the wanted pitch: for 262 Hz that is 5.24 Hz to either side, far less than
    // the distance to the child's 330 Hz. Start and end may be off by 1.5 ms.
    EXPECT_NEAR(r.tones[i].freq_hz, want[i].freq_hz, 0.02 * want[i].freq_hz) << "tone " << i;
    EXPECT_NEAR(r.tones[i].start_ms(), want[i].start_ms, 1.5) << "tone " << i;
    EXPECT_NEAR(r.tones[i].end_ms(), want[i].end_ms, 1.5) << "tone " << i;
  }
}

struct hand_back_case {
  const char* name;
  spoiler spoil;
  bool taken;  // the child's hand-back still passes the checks
  // Left out by the cases that need no SIGCONT during the wait.
  bool continued = false;
};

class HandBack : public ::testing::TestWithParam<hand_back_case> {};

// Taken back, the parent goes on from the child's screen, clock and
// recording; refused, from its own, with the screen drawn afresh and the
// recording cut back to where the parent's own clock stands.
TEST_P(HandBack, TheParentActsOnlyOnACheckedCopy) {
  const hand_back_run r = run_hand_back(GetParam().spoil, GetParam().continued);
  expect_unharmed(r);
  if (GetParam().taken) {
    EXPECT_EQ(row_start(r), taken_row);
    // Three tones in a row without a gap. The parent's second one starts at 100 ms, which shows
    // that it took over the child's clock too.
    expect_tones(r, {{262, 0, 50}, {330, 50, 100}, {392, 100, 150}});
  } else {
    EXPECT_EQ(row_start(r), refused_row);
    // The child's 330 Hz is cut away, and the parent's 392 Hz starts at 50 ms, where its own clock
    // stood before the child ran.
    expect_tones(r, {{262, 0, 50}, {392, 50, 100}});
  }
}

using seg_t = tonarello::shared_segment;
using fds_t = parent_descriptors;

// Some cases hold values impossible in themselves, such as a cursor at row 1000. Others would pass
// alone, such as a clock origin one higher or a sample rate of 8000, and can be found out only by
// comparing them with what the parent itself knows.
INSTANTIATE_TEST_SUITE_P(Spoiled, HandBack,
                         ::testing::Values(
                             hand_back_case{"Untouched", [](seg_t&, const fds_t&) {}, true},
                             hand_back_case{"RecordingOnTheTerminal",
                                            [](seg_t& s, const fds_t&) {
                                              support::recording_of(s).wav_fd = 1;
                                            },
                                            false},
                             hand_back_case{"RecordingOnStandardError",
                                            [](seg_t& s, const fds_t&) {
                                              support::recording_of(s).wav_fd = 2;
                                            },
                                            false},
                             hand_back_case{"RecordingIntoTheTrace",
                                            [](seg_t& s, const fds_t& fds) {
                                              // An open, writable file of the parent, so asking
                                              // whether the descriptor works is not enough. If it
                                              // were taken over, samples would turn up between the
                                              // trace lines.
                                              support::recording_of(s).wav_fd = fds.trace;
                                            },
                                            false},
                             hand_back_case{"RecordingIntoTheSegment",
                                            [](seg_t& s, const fds_t& fds) {
                                              // Would make the parent write samples over the
                                              // segment itself.
                                              support::recording_of(s).wav_fd = fds.segment;
                                            },
                                            false},
                             hand_back_case{"RecordingStopped",
                                            [](seg_t& s, const fds_t&) {
                                              // If this were accepted, the parent would record
                                              // nothing more and its last tone would be absent
                                              // from the file.
                                              support::recording_of(s).wav_fd = -1;
                                            },
                                            false},
                             hand_back_case{
                                 "PcSpeakerOnTheTerminal",
                                 [](seg_t& s, const fds_t&) { support::pcspkr_of(s).fd = 1; },
                                 false},
                             hand_back_case{"PcSpeakerIntoTheRecording",
                                            [](seg_t& s, const fds_t& fds) {
                                              // Speaker events written here would end up among the
                                              // samples, so read_wav or the tones would show it.
                                              support::pcspkr_of(s).fd = fds.wav;
                                            },
                                            false},
                             hand_back_case{"SynthPendingFarOut",
                                            [](seg_t& s, const fds_t&) {
                                              // Added in 32 bits, this start and the count below
                                              // wrap round to 0x7ffffffe, less than the start. A
                                              // check of the sum alone could be misled by that.
                                              support::recording_of(s).synth.pending_first =
                                                  0x7fffffffu;
                                              support::recording_of(s).synth.pending_count =
                                                  0xffffffffu;
                                            },
                                            false},
                             hand_back_case{"SynthGoneBackwards",
                                            [](seg_t& s, const fds_t&) {
                                              // The parent had already sounded 50 ms before the
                                              // child began, so a count of zero cannot be later
                                              // than its own.
                                              support::recording_of(s).synth.rendered = 0;
                                            },
                                            false},
                             hand_back_case{"SynthRateChanged",
                                            [](seg_t& s, const fds_t&) {
                                              support::recording_of(s).synth.rate_hz = 8000;
                                            },
                                            false},
                             hand_back_case{"SynthLevelChanged",
                                            [](seg_t& s, const fds_t&) {
                                              support::recording_of(s).synth.peak_level = 32767;
                                            },
                                            false},
                             hand_back_case{"SynthRingGarbage",
                                            [](seg_t& s, const fds_t&) {
                                              // A finite number, so a test for infinity or
                                              // not-a-number would let it through; the size has to
                                              // be checked as well.
                                              support::recording_of(s).synth.ring[3] = 1e30f;
                                            },
                                            false},
                             hand_back_case{"RecordingErrorNoErrno",
                                            [](seg_t& s, const fds_t&) {
                                              support::recording_of(s).wav_error = 123456;
                                            },
                                            false},
                             hand_back_case{
                                 "TraceErrorNoErrno",
                                 [](seg_t& s, const fds_t&) { s.trace.error = 0x7fffffff; }, false},
                             hand_back_case{"ClockGoneBackwards",
                                            [](seg_t& s, const fds_t&) { s.clock.virtual_ms = 0; },
                                            false},
                             hand_back_case{"ClockBeyondAnyRun",
                                            [](seg_t& s, const fds_t&) {
                                              // The 64-bit type is needed for the shift, as a
                                              // plain int has no bit 60. In milliseconds the value
                                              // is some 36 million years, and turning it into
                                              // nanoseconds would overflow 64 bits.
                                              s.clock.virtual_ms = int64_t{1} << 60;
                                            },
                                            false},
                             hand_back_case{"ClockOfAnotherRun",
                                            [](seg_t& s, const fds_t&) { s.clock.origin_ns += 1; },
                                            false},
                             hand_back_case{
                                 "ClockMadeReal",
                                 [](seg_t& s, const fds_t&) { s.clock.virtual_clock = 0; }, false},
                             hand_back_case{
                                 "SpeakerPitch",
                                 [](seg_t& s, const fds_t&) { s.speaker.freq_hz = 70000; }, false},
                             hand_back_case{"CursorOffScreen",
                                            [](seg_t& s, const fds_t&) {
                                              s.screen.cursor = {1000, -1000};
                                            },
                                            false},
                             hand_back_case{"CellColours",
                                            [](seg_t& s, const fds_t&) {
                                              // Indices count from 0, so this cell lies in the
                                              // third row, the one read back into the result,
                                              // within the word "BEFORE".
                                              s.screen.cells.at[2][3].attr = {200, 200};
                                            },
                                            false},
                             hand_back_case{"TerminalViewPen",
                                            [](seg_t& s, const fds_t&) {
                                              s.display.view.pen = {200, 200};
                                            },
                                            false},
                             hand_back_case{
                                 "RowLeftOut",
                                 [](seg_t& s, const fds_t&) { s.display.rows.left_out = 99; },
                                 false},
                             hand_back_case{
                                 "OtherCreator",
                                 [](seg_t& s, const fds_t&) { s.header.creator_pid = 1; }, false},
                             hand_back_case{"OtherSize",
                                            [](seg_t& s, const fds_t&) { s.header.size_bytes = 1; },
                                            false},
                             hand_back_case{"ScreenSpoiledWhileTheChildRuns",
                                            [](seg_t& s, const fds_t&) {
                                              // Used together with the SIGCONT: the parent meets
                                              // these values while redrawing, before any
                                              // hand-back. Cursor, a whole row of colours and the
                                              // left-out row are all spoiled, as each takes part
                                              // in drawing.
                                              s.screen.cursor = {-7, 4000};
                                              for (int col = 0; col < 80; ++col)
                                                s.screen.cells.at[24][col].attr = {99, 99};
                                              s.display.rows.left_out = 77;
                                            },
                                            false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Random bytes at random places of one part after another: whatever is hit,
// the parent neither crashes nor writes anywhere but its own files and
// terminal, nor reports an error that never happened.
TEST(HandBackFuzz, RandomWritesNeverHarmTheParent) {
  // Fifteen separate runs with known seeds; a failure names its seed.
  for (unsigned seed = 1; seed <= 15; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const hand_back_run r = run_hand_back([seed](seg_t& s, const fds_t&) {
      auto* base = reinterpret_cast<unsigned char*>(&s);
      // Turns a part's address into its distance from the start of the segment, so that the parts
      // and the outputs' places can share one list.
      const auto offset_of = [base](const void* part) {
        return static_cast<size_t>(static_cast<const unsigned char*>(part) - base);
      };
      // Each part as likely to be hit as any other, whatever its size: the
      // outputs' too, each that is handed back.
      std::vector<std::pair<size_t, size_t>> parts = {
          {offset_of(&s.header), sizeof s.header},   {offset_of(&s.screen), sizeof s.screen},
          {offset_of(&s.display), sizeof s.display}, {offset_of(&s.clock), sizeof s.clock},
          {offset_of(&s.speaker), sizeof s.speaker}, {offset_of(&s.trace), sizeof s.trace}};
      // Outputs that are not handed back, or that take no space, are left out, as a write there
      // would test nothing or have no size to choose from.
      for (const tonarello::output_place& p : tonarello::output_places())
        if (p.handed_back && p.bytes > 0)
          parts.emplace_back(offset_of(s.outputs()) + p.offset, p.bytes);
      // The C++ standard fixes the sequence of this generator, and the values are reduced with %
      // instead of a library distribution, whose results may differ between libraries.
      std::mt19937 random(seed);
      // From one write to many: a few may leave a hand-back that still
      // passes, many hardly ever do.
      const int writes = 1 << (seed % 5);
      for (int i = 0; i < writes; ++i) {
        const auto& part = parts[random() % parts.size()];
        // Picks a start so that all 8 bytes fit: a part of 20 bytes has 13 possible starts, 0 to
        // 12, and the last write ends at byte 19. A part of 8 bytes or fewer is hit at its start,
        // and the write may run on into what follows.
        const size_t at = part.first + (part.second > 8 ? random() % (part.second - 7) : 0);
        // The second condition keeps such a run-on inside the mapping at the segment's end.
        for (size_t k = 0; k < 8 && at + k < tonarello::shared_segment_bytes(); ++k)
          base[at + k] = static_cast<unsigned char>(random());
      }
    });
    std::printf("seed %u: %s\n", seed, summary(r).c_str());
    expect_unharmed(r);
    const std::string row = row_start(r);
    // Either outcome is right for random bytes, but a mixture is not: the row must be the taken
    // one or the refused one in full.
    EXPECT_TRUE(row == taken_row || row == refused_row) << row;
    // The first and the last tone must be two different ones for the checks below. The loop goes
    // on with the next seed, so one bad run does not hide the others.
    if (r.tones.size() < 2) {
      ADD_FAILURE() << r.tones.size() << " tones";
      continue;
    }
    // The parent's own first tone comes before the child starts, so it must be there whatever was
    // hit.
    EXPECT_NEAR(r.tones.front().freq_hz, 262, 5);
    EXPECT_NEAR(r.tones.front().start_ms(), 0, 1.5);
    EXPECT_NEAR(r.tones.back().freq_hz, 392, 8);
    // The last tone ends at 150 ms if the child's part was taken and at 100 if not; 151.5 is the
    // later of the two with the usual 1.5 ms allowed.
    EXPECT_LE(r.tones.back().end_ms(), 151.5);
  }
}

}  // namespace

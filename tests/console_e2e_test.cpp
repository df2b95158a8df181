// The console layer seen from a real terminal: a probe program runs in a
// pseudo-terminal and libvterm shows what a user would see.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/pty_session.h"
#include "support/wav_file.h"
#include "tty/terminal.h"

namespace {

using testing_support::env_list;
using testing_support::pty_session;

const std::string probe = PROGRAM_DIR "/conprobe";
const env_list virtual_clock = {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}};

void expect_colours(const pty_session& s, int col, int row, int fg, int bg) {
  const auto c = s.cell(col, row);
  EXPECT_EQ(c.fg, fg) << "foreground at " << col << "," << row;
  EXPECT_EQ(c.bg, bg) << "background at " << col << "," << row;
}

TEST(ConsoleTerminal, TextAndColoursLandInTheirCells) {
  pty_session s(probe, virtual_clock, 25, 80, "old shell text\r\n$ ", "", {"colours"});
  ASSERT_TRUE(s.settle());
  // The first clear took the whole terminal.
  EXPECT_EQ(s.text(1, 2, 5), "     ");
  EXPECT_EQ(s.text(1, 1, 11), "BLUE ON RED");
  expect_colours(s, 1, 1, 1, 4);
  EXPECT_EQ(s.text(75, 3, 6), "WRAPPE");
  EXPECT_EQ(s.text(1, 4, 2), "D ");
  expect_colours(s, 80, 3, 14, 4);
  expect_colours(s, 1, 4, 14, 4);
  // A 10x3 window filled past its last cell has scrolled inside itself.
  EXPECT_EQ(s.text(11, 10, 10), "abcdefghij");
  EXPECT_EQ(s.text(11, 11, 10), "0123456789");
  EXPECT_EQ(s.text(11, 12, 10), "X         ");
  expect_colours(s, 15, 12, 14, 2);
  EXPECT_EQ(s.text(10, 10, 1), " ");
  expect_colours(s, 10, 10, -1, -1);
  EXPECT_EQ(s.cursor_col(), 12);
  EXPECT_EQ(s.cursor_row(), 12);
  s.send("x");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_TRUE(WIFEXITED(s.exit_status()));
}

TEST(ConsoleTerminal, WithTruecolorTheExactCgaPaletteIsUsed) {
  env_list env = virtual_clock;
  env.emplace_back("COLORTERM", "truecolor");
  pty_session s(probe, env, 25, 80, "", "", {"colours"});
  ASSERT_TRUE(s.settle());
  // Blue on red, and yellow (14) on the red that 12 shows as.
  EXPECT_EQ(s.cell(1, 1).fg_rgb, 0x0000AA);
  EXPECT_EQ(s.cell(1, 1).bg_rgb, 0xAA0000);
  EXPECT_EQ(s.cell(75, 3).fg_rgb, 0xFFFF55);
  EXPECT_EQ(s.cell(75, 3).bg_rgb, 0xAA0000);
  // The window's green.
  EXPECT_EQ(s.cell(11, 12).bg_rgb, 0x00AA00);
  s.send("x");
  ASSERT_TRUE(s.wait_exit());
}

TEST(ConsoleTerminal, AChildWritesAtItsParentsCursorAndTheParentGoesOnFromTheChilds) {
  pty_session s(probe, virtual_clock, 25, 80, "", "", {"parent"});
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.text(1, 5, 16), "PARENTCHILD OWN ");
  // The child starts in the colours of the cell under the cursor (the
  // parent's blank, default colours), then sets its own.
  expect_colours(s, 1, 5, 2, 1);
  expect_colours(s, 7, 5, 14, -1);
  expect_colours(s, 12, 5, 14, 1);
  // Back in the parent: its own colours, from where the child left the
  // cursor (the start of the next row).
  EXPECT_EQ(s.text(1, 6, 5), "AFTER");
  expect_colours(s, 1, 6, 2, 1);
  EXPECT_EQ(s.cursor_col(), 6);
  EXPECT_EQ(s.cursor_row(), 6);
  s.send("x");
  ASSERT_TRUE(s.wait_exit());
}

TEST(ConsoleTerminal, KeysTypedWhileAChildRunsWaitForTheParentInOrder) {
  // Real time: the child sleeps 400 ms while the keys are typed.
  pty_session s(probe, {{"TONARELLO_AUDIO", "none"}, {"PROBE_CHILD", "sleep"}}, 25, 80, "", "",
                {"typeahead"});
  usleep(150000);
  s.send("a\x1b[Bz");
  usleep(500000);
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.text(1, 2, 12), "97,0,80,    ");
  // The last key typed during the child is still queued: it ends the probe.
  ASSERT_TRUE(s.wait_exit(2000));
}

TEST(ConsoleTerminal, KeySequencesBecomePcCodes) {
  pty_session s(probe, virtual_clock, 25, 80, "", "", {"keys"});
  ASSERT_TRUE(s.settle());
  s.send("\x1b[A\x1bOP\x1b[21~\x1bn\r\x03\x7f");
  ASSERT_TRUE(s.settle());
  s.send("\x1b");
  usleep(120000);
  ASSERT_TRUE(s.settle());
  s.send("q");
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.text(1, 1, 36), "0,72,0,59,0,68,0,49,13,3,8,27,113,  ");
}

TEST(ConsoleTerminal, ATooSmallTerminalShowsTheSizeNeededAndTheScreenComesBack) {
  pty_session s(probe, virtual_clock, 25, 80, "", "", {"keys"});
  ASSERT_TRUE(s.settle());
  s.send("a");
  ASSERT_TRUE(s.settle());
  s.resize(20, 70);
  ASSERT_TRUE(s.settle());
  const std::string first = "TONARELLO needs a terminal of at least 80x24 (this one is 70x20).";
  const std::string second = "It goes on running underneath";
  EXPECT_EQ(s.text(1, 1, static_cast<int>(first.size())), first);
  EXPECT_EQ(s.text(1, 2, static_cast<int>(second.size())), second);
  // Keys still act while the notice is shown, and nothing of them shows.
  s.send("b");
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.text(1, 1, static_cast<int>(first.size())), first);
  EXPECT_EQ(s.text(1, 3, 10), "          ");
  s.resize(30, 100);
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.text(1, 1, 12), "97,98,      ");
  EXPECT_EQ(s.text(1, 2, 20), std::string(20, ' '));
  EXPECT_EQ(s.cursor_col(), 7);
  EXPECT_EQ(s.cursor_row(), 1);
}

int thread_count(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// SDL's dummy driver stands in for a sound card: its audio thread runs
// while the device is open.
TEST(ConsoleAudio, TheDeviceRunsWhileAToneSoundsAndIsLetGoWhenNothingDoes) {
  const env_list real_audio = {{"SDL_AUDIODRIVER", "dummy"}};
  pty_session sounding(probe, real_audio, 25, 80, "", "", {"wait"});
  pty_session silent(probe, real_audio, 25, 80, "", "", {"keys"});
  ASSERT_TRUE(sounding.settle());
  ASSERT_TRUE(silent.settle());
  usleep(1500000);  // well past the 500 ms a silent key wait allows the device
  // The program, the thread that owns the device (asleep on its requests)
  // and, while something sounds, the sound library's own.
  EXPECT_EQ(thread_count(sounding.pid()), 3) << "the audio thread plays the tone";
  EXPECT_EQ(thread_count(silent.pid()), 2) << "nothing wakes while nothing sounds";
  sounding.send("x");
  silent.send("q");
  ASSERT_TRUE(silent.settle());
  silent.send("x");
  ASSERT_TRUE(sounding.wait_exit());
  ASSERT_TRUE(silent.wait_exit());
  EXPECT_TRUE(WIFEXITED(sounding.exit_status()) && WEXITSTATUS(sounding.exit_status()) == 0);
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

struct audio_case {
  const char* driver;  // SDL's: "dummy" stands in for a sound card, "none-such" finds none
  bool silent;
};

class ConsoleSilentRun : public ::testing::TestWithParam<audio_case> {};

// Where no device could be opened the user is told, once (not again by the
// child it ran), on stderr, after the terminal has been given back.
TEST_P(ConsoleSilentRun, IsToldOnceAfterTheTerminalIsBack) {
  pty_session s(probe, {{"SDL_AUDIODRIVER", GetParam().driver}}, 25, 80, "", "", {"parent"});
  ASSERT_TRUE(s.settle());
  ASSERT_EQ(s.text(1, 6, 5), "AFTER") << "the child has run";
  s.send("x");
  ASSERT_TRUE(s.wait_exit());
  ASSERT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  const std::string& out = s.output();
  const std::string notice = "conprobe: no audio device could be opened, so this run was silent.";
  if (!GetParam().silent) {
    EXPECT_EQ(out.find("silent"), std::string::npos) << out.substr(out.size() - 200);
    return;
  }
  EXPECT_EQ(count_of(out, notice), 1u);
  const size_t at = out.find(notice);
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(at, out.rfind("\x1b[?25h")) << "told before the terminal was given back";
  EXPECT_NE(out.find("TONARELLO_AUDIO=wav:FILE", at), std::string::npos);
  EXPECT_NE(out.find("TONARELLO_AUDIO=pcspkr", at), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Devices, ConsoleSilentRun,
                         ::testing::Values(audio_case{"none-such", true},
                                           audio_case{"dummy", false}),
                         [](const auto& info) {
                           return std::string(info.param.silent ? "None" : "Dummy");
                         });

// What a library (of the program, or of its child) writes to standard error
// while the screen is the program's is not written over it: it is told
// once, after the terminal is back, and before the program's own lines.
TEST(ConsoleStderr, WhatALibrarySaysIsToldOnceAfterTheTerminalIsBack) {
  pty_session s(probe,
                {{"TONARELLO_CLOCK", "virtual"},
                 {"TONARELLO_AUDIO", "none"},
                 {"TONARELLO_TRACE", "/dev/full"},
                 {"PROBE_CHILD", "stderr"}},
                25, 80, "", "", {"library-says"});
  ASSERT_TRUE(s.settle());
  for (int row = 1; row <= 25; ++row)
    EXPECT_EQ(s.row_text(row).find("SAYS HELLO"), std::string::npos)
        << "written over the screen on row " << row << ": " << s.row_text(row);
  s.send("x");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 2);
  const std::string& out = s.output();
  const size_t back = out.rfind("\x1b[?25h");
  ASSERT_NE(back, std::string::npos);
  const size_t library = out.find("LIBRARY SAYS HELLO");
  const size_t child = out.find("CHILD LIBRARY SAYS HELLO");
  const size_t own = out.find("conprobe: cannot write the trace /dev/full");
  ASSERT_NE(library, std::string::npos);
  ASSERT_NE(child, std::string::npos);
  ASSERT_NE(own, std::string::npos);
  EXPECT_GT(library, back) << "said before the terminal was given back";
  EXPECT_GT(child, back) << "said before the terminal was given back";
  EXPECT_LT(library, own) << "the program's own line comes last";
  EXPECT_LT(child, own) << "the program's own line comes last";
  EXPECT_EQ(count_of(out, "LIBRARY SAYS HELLO"), 2u) << "each told once";
}

// A library (or a player) that writes far more to standard error than
// anyone reads while the screen is the program's, and a terminal that stops
// reading for a second as the program ends: once the terminal is back, what
// was held is told in full, in order, up to the cap, and what came after is
// counted in one line, never held in memory.
struct flood_case {
  const char* name;
  const char* from;  // PROBE_FLOOD_FROM
  long lines;        // of 40 bytes
};

class ConsoleStderrFlood : public ::testing::TestWithParam<flood_case> {};

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST_P(ConsoleStderrFlood, IsToldInFullUpToTheCapOnceTheTerminalIsBack) {
  const flood_case& c = GetParam();
  env_list env = virtual_clock;
  env.emplace_back("PROBE_FLOOD_FROM", c.from);
  env.emplace_back("PROBE_FLOOD_LINES", std::to_string(c.lines));
  env.emplace_back("PROBE_CHILD", "flood");
  pty_session s(probe, env, 25, 80, "", "", {"flood"});
  // What the probe and its player write, as the test regenerates it.
  std::string flood;
  for (long i = 1; i <= c.lines; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "LINE %07ld says more than anyone read\n", i);
    flood += line;
  }
  const long long written = static_cast<long long>(flood.size());
  const long long cap = tonarello::held_stderr_cap;
  const long long kept = std::min(written, cap);

  // Everything written (the held file's size says how much), and within a
  // second of waiting for a key, no more than the cap held in memory.
  const std::string held = "/proc/" + std::to_string(s.pid()) + "/fd/2";
  struct stat st = {};
  const int64_t give_up = now_ms() + 5000;
  while (!(stat(held.c_str(), &st) == 0 && st.st_size == written &&
           static_cast<long long>(st.st_blocks) * 512 <= cap) &&
         now_ms() < give_up)
    s.settle(0, 20);
  ASSERT_EQ(st.st_size, written) << "the flood did not end";
  EXPECT_LE(static_cast<long long>(st.st_blocks) * 512, cap) << "held in memory whole";

  const int slave = open(ptsname(s.master_fd()), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(tcflow(slave, TCOOFF), 0);
  s.type("x");
  s.pump_for(1000);
  tcflow(slave, TCOON);
  close(slave);
  ASSERT_TRUE(s.wait_exit());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0)
      << "status " << s.exit_status();

  // Told after the terminal was given back: its colours and cursor, also
  // once it reads again.
  const std::string& out = s.output();
  const size_t back = out.rfind("\x1b[?25h");
  ASSERT_NE(back, std::string::npos) << "the cursor is left hidden";
  std::string told;
  for (const char ch : out.substr(back + 6))
    if (ch != '\r') told += ch;
  std::string expected = flood.substr(0, static_cast<size_t>(kept));
  if (written > kept)
    expected += "\nconprobe: " + std::to_string(written - kept) +
                " more bytes written to standard error were left out\n";
  EXPECT_EQ(told.size(), expected.size());
  EXPECT_TRUE(told == expected) << "told " << std::count(told.begin(), told.end(), '\n')
                                << " lines, ending "
                                << ::testing::PrintToString(told.substr(
                                       told.size() - std::min<size_t>(told.size(), 120)));
}

INSTANTIATE_TEST_SUITE_P(Floods, ConsoleStderrFlood,
                         ::testing::Values(flood_case{"FromTheProgramWithinTheCap", "program",
                                                      20000},
                                           flood_case{"FromAThreadPastTheCap", "thread", 1250000},
                                           flood_case{"FromThePlayerPastTheCap", "player", 100000}),
                         [](const auto& info) { return std::string(info.param.name); });

struct signal_case {
  int sig;
  const char* name;
  // Taken as a crash: the terminal and the speaker are given back by the
  // crash handler, and the recording is not completed.
  bool crash;
};

class ConsoleSignals : public ::testing::TestWithParam<signal_case> {};

TEST_P(ConsoleSignals, RestoreTheTerminalThenEndByTheSignal) {
  const struct termios before = testing_support::fresh_pty_modes();
  char dir[] = "/tmp/tonarello-signals-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string wav = std::string(dir) + "/run.wav";
  // The real clock: the tone sounds until the signal comes.
  pty_session s(probe, {{"TONARELLO_AUDIO", "wav:" + wav}}, 25, 80, "", "", {"wait"});
  ASSERT_TRUE(s.settle());
  usleep(200000);
  struct termios during;
  ASSERT_EQ(tcgetattr(s.master_fd(), &during), 0);
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u) << "raw while running";
  kill(s.pid(), GetParam().sig);
  ASSERT_TRUE(s.wait_exit(3000));
  ASSERT_TRUE(WIFSIGNALED(s.exit_status()));
  EXPECT_EQ(WTERMSIG(s.exit_status()), GetParam().sig);
  struct termios after;
  ASSERT_EQ(tcgetattr(s.master_fd(), &after), 0);
  // The line mode a new pty starts in, which the program found.
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), before.c_lflag & (ECHO | ICANON | ISIG));
  EXPECT_EQ(after.c_iflag & ICRNL, before.c_iflag & ICRNL);
  // Colours reset and the screen kept.
  const std::string& out = s.output();
  EXPECT_NE(out.rfind("\x1b[0m"), std::string::npos);
  EXPECT_EQ(s.text(1, 1, 7), "WAITING");
  if (!GetParam().crash) {
    // The speaker was silenced as the program ended: the recording holds
    // the tone up to the signal, and its header says so.
    std::vector<support::tone_segment> tones;
    ASSERT_NO_THROW(tones = support::tone_segments(support::read_wav(wav)));
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_GT(tones[0].duration_ms(), 150);
  }
  unlink(wav.c_str());
  rmdir(dir);
}

// Every signal whose default action ends the program.
INSTANTIATE_TEST_SUITE_P(
    Ways, ConsoleSignals,
    ::testing::Values(signal_case{SIGTERM, "TERM", false}, signal_case{SIGHUP, "HUP", false},
                      signal_case{SIGQUIT, "QUIT", false}, signal_case{SIGINT, "INT", false},
                      signal_case{SIGUSR1, "USR1", false}, signal_case{SIGUSR2, "USR2", false},
                      signal_case{SIGALRM, "ALRM", false}, signal_case{SIGXCPU, "XCPU", false},
                      signal_case{SIGVTALRM, "VTALRM", false}, signal_case{SIGPROF, "PROF", false},
                      signal_case{SIGPWR, "PWR", false}, signal_case{SIGIO, "IO", false},
                      signal_case{SIGSTKFLT, "STKFLT", false},
                      signal_case{SIGRTMIN, "RTMIN", false},
                      signal_case{SIGRTMIN + 5, "RTMIN5", false},
                      signal_case{SIGRTMAX, "RTMAX", false}, signal_case{SIGSEGV, "SEGV", true},
                      signal_case{SIGSYS, "SYS", true}, signal_case{SIGTRAP, "TRAP", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleTerminal, AHangUpEndsTheProgramInsteadOfSpinning) {
  pty_session s(probe, virtual_clock, 25, 80, "", "", {"wait"});
  ASSERT_TRUE(s.settle());
  ASSERT_TRUE(s.hang_up(1000));
  EXPECT_TRUE(WIFEXITED(s.exit_status()) || WIFSIGNALED(s.exit_status()));
}

}  // namespace

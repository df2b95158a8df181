// The menu program on the real clock, typed at as a person types: keys
// written at chosen moments into its pseudo-terminal, the sound read back
// from its trace and its recording. The bounds leave room for a busy machine
// (a break of at least 25 ms and a tone of at least 105 ms in the recording,
// keys typed 100 ms or more apart where they must be told apart) and fail
// on what the virtual clock hides:
// notes cut short, keys run together, answers left for the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sound/modules/audio_module.h"
#include "support/pty_session.h"
#include "support/wav_file.h"

namespace {

using testing_support::env_list;
using testing_support::pty_session;
using testing_support::terminal_traits;

const char kContinue[] = "PRESS ANY KEY TO CONTINUE";
const char kMenu[] = "ON-SCREEN SHEET MUSIC.";
const char kPlay[] = "Play Me A Song !!!";
const char kSheetOne[] = "SILENT NIGHT HOLY NIGHT";

// A folder with a copy of the menu program, its trace and its recording,
// and stand-ins for its players where asked for: programs that last as long
// as the tune is to and read no key, as the players read none. Without one,
// the menu program goes on as if its tune had played.
class stage {
 public:
  stage(double opening_s, double closing_s) {
    char name[] = "/tmp/tonarello-typing-XXXXXX";
    dir_ = mkdtemp(name) ? name : "";
    // bin/, so that audio modules planted for it lie in a lib/ of the stage.
    const std::string copy =
        "mkdir '" + dir_ + "/bin' && cp '" PROGRAM_DIR "/tonarela' '" + dir_ + "/bin/'";
    if (dir_.empty() || std::system(copy.c_str()) != 0) ADD_FAILURE() << "no stage";
    if (opening_s > 0) stand_in("opentune", "sleep " + std::to_string(opening_s));
    if (closing_s > 0) stand_in("exittune", "sleep " + std::to_string(closing_s));
  }
  // A player that runs command instead.
  void stand_in(const std::string& player, const std::string& command) {
    const std::string path = dir_ + "/bin/" + player;
    std::ofstream(path) << "#!/bin/sh\nexec " << command << "\n";
    chmod(path.c_str(), 0755);
  }
  // The audio device the program finds beside itself, under every module's
  // name.
  void plant_audio_module(const std::string& module) {
    const std::string dir = module_dir();
    std::string copy = "mkdir -p '" + dir + "'";
    for (const tonarello::audio_module_row& row : tonarello::audio_modules)
      copy.append(" && cp '")
          .append(module)
          .append("' '")
          .append(dir)
          .append("/")
          .append(row.file)
          .append("'");
    if (std::system(copy.c_str()) != 0) ADD_FAILURE() << "no module planted";
  }
  // The build's own audio modules beside the copy.
  void copy_audio_modules() {
    const std::string rel = AUDIO_MODULE_RELPATH;
    const std::string built = PROGRAM_DIR "/" + rel.substr(0, rel.rfind('/'));
    const std::string copy =
        "mkdir -p '" + module_dir() + "' && cp '" + built + "'/*.so '" + module_dir() + "/'";
    if (std::system(copy.c_str()) != 0) ADD_FAILURE() << "no modules copied";
  }
  ~stage() {
    const std::string command = "rm -rf '" + dir_ + "'";
    if (!dir_.empty() && std::system(command.c_str()) != 0) std::perror("rm");
  }
  stage(const stage&) = delete;
  stage& operator=(const stage&) = delete;

  std::string program() const { return dir_ + "/bin/tonarela"; }
  env_list env(const std::string& audio = "") const {
    return {{"TONARELLO_CLOCK", "real"},
            {"TONARELLO_AUDIO", audio.empty() ? "wav:" + wav() : audio},
            {"TONARELLO_TRACE", trace()}};
  }
  std::string wav() const { return dir_ + "/run.wav"; }
  std::string trace() const { return dir_ + "/trace"; }

 private:
  std::string module_dir() const {
    const std::string rel = AUDIO_MODULE_RELPATH;
    return dir_ + "/bin/" + rel.substr(0, rel.rfind('/'));
  }
  std::string dir_;
};

// One line of the trace: "<ms> <program> <call> [<argument>]".
struct traced {
  double ms = 0;
  std::string call;
  long arg = -1;
};

std::vector<traced> read_trace(const std::string& path) {
  std::vector<traced> calls;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    traced t;
    std::string program;
    words >> t.ms >> program >> t.call;
    if (!(words >> t.arg)) t.arg = -1;
    calls.push_back(t);
  }
  return calls;
}

// Keys typed in play mode: each after a pause (ms) from the one before.
struct typed {
  int after_ms;
  std::string bytes;
};

// From the continue prompt to play mode, under the key chart.
void to_play_mode(pty_session& s) {
  ASSERT_TRUE(s.wait_for_text(kContinue));
  s.type("x");
  ASSERT_TRUE(s.wait_for_text(kMenu));
  s.type("\r");
  ASSERT_TRUE(s.wait_for_text(kPlay));
}

void type_timed(pty_session& s, const std::vector<typed>& keys) {
  for (const typed& k : keys) {
    s.pump_for(k.after_ms);
    s.type(k.bytes);
  }
}

struct notes_case {
  const char* name;
  std::vector<typed> keys;
  std::vector<long> tones_hz;  // as played, in order
};

std::vector<typed> every(int ms, const std::string& keys) {
  std::vector<typed> out;
  for (char k : keys) out.push_back({ms, std::string(1, k)});
  return out;
}

class TypedNotes : public testing::TestWithParam<notes_case> {};

// Every note key holds the loop for its 30 ms break and 110 ms tone, however
// the keys came: keys read together, or typed faster than they play, wait
// and play in order, each whole.
TEST_P(TypedNotes, EachGetsItsBreakAndItsWholeTone) {
  const notes_case& c = GetParam();
  stage st(0, 0);
  pty_session s(st.program(), st.env());
  to_play_mode(s);
  type_timed(s, c.keys);
  // All of them play out, then Enter silences the last.
  s.pump_for(static_cast<int>(c.tones_hz.size()) * 140 + 400);
  s.type("\r");
  s.pump_for(100);
  s.send("\x1b");
  ASSERT_TRUE(s.wait_for_text(kMenu));
  s.send("\x1b");
  ASSERT_TRUE(s.wait_exit());

  // The trace: each sound 30 ms after its nosound, and on for 110 ms until
  // the next nosound.
  const std::vector<traced> calls = read_trace(st.trace());
  std::vector<long> sounded;
  double shortest_break_ms = 1e9;
  double shortest_tone_ms = 1e9;
  double last_nosound_ms = -1;
  double sound_ms = -1;
  for (const traced& t : calls) {
    if (t.call == "nosound") {
      if (sound_ms >= 0) shortest_tone_ms = std::min(shortest_tone_ms, t.ms - sound_ms);
      sound_ms = -1;
      last_nosound_ms = t.ms;
    } else if (t.call == "sound") {
      sounded.push_back(t.arg);
      ASSERT_GE(last_nosound_ms, 0) << "a sound without its break";
      shortest_break_ms = std::min(shortest_break_ms, t.ms - last_nosound_ms);
      sound_ms = t.ms;
    }
  }
  std::printf(
      "[ figures  ] %s: %zu sounds, shortest break %.1f ms, shortest tone %.1f ms (trace)\n",
      c.name, sounded.size(), shortest_break_ms, shortest_tone_ms);
  EXPECT_EQ(sounded, c.tones_hz);
  // A call is traced when it runs: one after a wait woken late by a busy
  // machine is traced late, and the wait after it looks that much shorter
  // (its end is chained to the deadline before). The recording below is in
  // score time, where both are exact.
  EXPECT_GE(shortest_break_ms, 15.0) << "in the trace";
  EXPECT_GE(shortest_tone_ms, 95.0) << "in the trace";

  // The recording: the same tones, whole, with their breaks between them.
  const std::vector<support::tone_segment> tones =
      support::tone_segments(support::read_wav(st.wav()));
  std::printf("[ figures  ] %s: %zu tones in the recording\n", c.name, tones.size());
  ASSERT_EQ(tones.size(), c.tones_hz.size());
  double wav_break_ms = 1e9;
  double wav_tone_ms = 1e9;
  for (size_t i = 0; i < tones.size(); ++i) {
    EXPECT_NEAR(tones[i].freq_hz, static_cast<double>(c.tones_hz[i]), c.tones_hz[i] * 0.02)
        << "tone " << i;
    wav_tone_ms = std::min(wav_tone_ms, tones[i].duration_ms());
    if (i > 0) wav_break_ms = std::min(wav_break_ms, tones[i].start_ms() - tones[i - 1].end_ms());
  }
  EXPECT_GE(wav_break_ms, 25.0) << "in the recording";
  EXPECT_GE(wav_tone_ms, 105.0) << "in the recording";
  std::printf("[ figures  ] %s: shortest break %.1f ms, shortest tone %.1f ms (recording)\n",
              c.name, wav_break_ms, wav_tone_ms);
}

INSTANTIATE_TEST_SUITE_P(
    RealClock, TypedNotes,
    testing::Values(notes_case{"FourWrittenAtOnce", {{0, "qwer"}}, {261, 293, 329, 349}},
                    notes_case{"AHeldKeyRepeatingEvery30ms", every(30, "jjjjjjjjjjjj"),
                               std::vector<long>(12, 174)},
                    notes_case{"EightTyped50msApart",
                               every(50, "asdfjkl;"),
                               {123, 130, 146, 164, 174, 196, 220, 246}}),
    [](const testing::TestParamInfo<notes_case>& info) { return std::string(info.param.name); });

struct escape_case {
  const char* name;
  double opening_s;   // a tune under the welcome panel, during which the keys are typed
  std::string notes;  // or note keys typed first, in play mode, whose waits then run
  int esc_after_ms;   // Esc typed this long after them
  int gap_ms;         // and 1 this long after Esc
};

class EscThenKey : public testing::TestWithParam<escape_case> {};

// Esc and the key typed after it are two keys, judged by when each arrived,
// not by when the program came to read them: the menu, then sheet 1. Typed
// while the waits of notes run, or while the opening tune plays.
TEST_P(EscThenKey, AreTwoKeysWhenTypedApart) {
  const escape_case& c = GetParam();
  stage st(c.opening_s, 0);
  pty_session s(st.program(), st.env());
  if (c.opening_s > 0) {
    s.pump_for(c.esc_after_ms);
    ASSERT_FALSE(s.shows(kContinue)) << "the tune was to play for " << c.opening_s << " s";
  } else {
    to_play_mode(s);
    s.type(c.notes);
    s.pump_for(c.esc_after_ms);
  }
  s.type("\x1b");
  s.pump_for(c.gap_ms);
  s.type("1");
  // Under the tune, Esc answers the continue prompt and 1 opens the sheet.
  EXPECT_TRUE(s.wait_for_text(kSheetOne, static_cast<int>(c.opening_s * 1000) + 3000));
  s.send("\x1b");
  ASSERT_TRUE(s.wait_for_text(kMenu));
  s.send("\x1b");
  EXPECT_TRUE(s.wait_exit());
}

INSTANTIATE_TEST_SUITE_P(RealClock, EscThenKey,
                         testing::Values(
                             // Both within the 140 ms of one note's waits.
                             escape_case{"DuringOneNotesWaits", 0, "w", 20, 100},
                             // 150 ms apart, within the 560 ms of four notes' waits.
                             escape_case{"DuringFourNotesWaits", 0, "qwer", 100, 150},
                             escape_case{"DuringTheOpeningTune", 1.5, "", 400, 150}),
                         [](const testing::TestParamInfo<escape_case>& info) {
                           return std::string(info.param.name);
                         });

// xterm's answer to the device attributes, longer than any key.
const char kXtermAttributes[] = "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";

// Keys typed while the closing tune plays are the shell's, also under a
// terminal whose answer is longer than any key: it is still the answer, and
// nothing is read away at the end. They come in the user's own modes: Enter
// is the newline that ends the shell's line.
TEST(RealClockAnswers, KeysTypedDuringTheClosingTuneReachTheShell) {
  stage st(0, 1.5);
  terminal_traits xterm;
  xterm.device_attributes = kXtermAttributes;
  pty_session s(st.program(), st.env(), 25, 80, "", "", {}, false, xterm);
  ASSERT_TRUE(s.wait_for_text(kContinue));
  s.type("x");
  ASSERT_TRUE(s.wait_for_text(kMenu));
  s.send("\x1b");  // the exit screen, over the closing tune
  s.pump_for(300);
  ASSERT_FALSE(s.exited()) << "the closing tune was to play for 1.5 s";
  s.type("ls\r");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  EXPECT_EQ(s.unread_input(), "ls\n");
}

struct cut_short_case {
  const char* name;
  int sig;
  int reply_delay_ms;
};

class CutShortUnderItsTune : public testing::TestWithParam<cut_short_case> {};

// Killed, or stopped with the whole job by a signal that cannot be caught,
// while its first player plays, the menu program leaves the shell no answer
// to its start-up questions: they were read as they came.
TEST_P(CutShortUnderItsTune, LeavesNoAnswerForTheShell) {
  const cut_short_case& c = GetParam();
  stage st(3, 0);
  terminal_traits traits;
  traits.reply_delay_ms = c.reply_delay_ms;
  pty_session s(st.program(), st.env(), 25, 80, "", "", {}, false, traits);
  s.pump_for(c.reply_delay_ms + 500);
  ASSERT_FALSE(s.exited());
  ASSERT_FALSE(s.shows(kContinue)) << "the tune was to play for 3 s";
  kill(c.sig == SIGKILL ? s.pid() : -s.pid(), c.sig);
  s.pump_for(200);
  EXPECT_EQ(s.unread_input(), "");
  if (c.sig == SIGSTOP) kill(-s.pid(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(RealClock, CutShortUnderItsTune,
                         testing::Values(cut_short_case{"Killed", SIGKILL, 0},
                                         cut_short_case{"KilledAfterALateAnswer", SIGKILL, 300},
                                         cut_short_case{"JobStopped", SIGSTOP, 0},
                                         cut_short_case{"JobStoppedAfterALateAnswer", SIGSTOP,
                                                        300}),
                         [](const testing::TestParamInfo<cut_short_case>& info) {
                           return std::string(info.param.name);
                         });

// How a terminal answers the questions put to it at start-up.
terminal_traits answering(int split_ms, int again_ms, bool answers = true) {
  terminal_traits t;
  t.split_at = split_ms > 0 ? 1 : 0;  // ESC alone first, as a slow link may cut it
  t.split_ms = split_ms;
  t.again_ms = again_ms;
  t.answers = answers;
  return t;
}

struct answer_case {
  const char* name;
  terminal_traits terminal;
  // A player run alone (its clock virtual unless real_clock), or else the
  // menu program on the real clock, through its continue prompt, menu and
  // exit screen with a closing tune of 1.5 s.
  const char* player;
  bool real_clock;
  std::string typed;  // typed for the shell: during the closing tune, or
  int typed_at_ms;    // this long after a player started
  std::string left;   // what the shell then reads
};

void PrintTo(const answer_case& c, std::ostream* out) { *out << c.name; }

class TerminalAnswers : public testing::TestWithParam<answer_case> {};

// The answers to the start-up questions, cut up, repeated or missing, are
// never keys, and never reach the shell; keys typed for the shell always do.
TEST_P(TerminalAnswers, AreNoKeysAndTheShellGetsOnlyItsOwn) {
  const answer_case& c = GetParam();
  if (c.player) {
    const env_list env = {{"TONARELLO_CLOCK", c.real_clock ? "real" : "virtual"},
                          {"TONARELLO_AUDIO", "none"}};
    pty_session s(std::string(PROGRAM_DIR "/") + c.player, env, 25, 80, "", "", {}, false,
                  c.terminal);
    s.pump_for(c.typed_at_ms);
    s.type(c.typed);
    if (c.real_clock) {
      s.pump_for(1500);
      ASSERT_FALSE(s.exited()) << "the tune was to play on";
      kill(s.pid(), SIGTERM);
    }
    ASSERT_TRUE(s.wait_exit(5000));
    if (!c.real_clock) {
      EXPECT_NE(s.output().find("Quennelsworth"), std::string::npos) << "no credit line";
    }
    // Answers still held back reach the tty once they are due.
    ASSERT_TRUE(s.settle(50, 3000));
    EXPECT_EQ(s.unread_input(), c.left);
    return;
  }
  stage st(0, 1.5);
  pty_session s(st.program(), st.env(), 25, 80, "", "", {}, false, c.terminal);
  ASSERT_TRUE(s.wait_for_text(kContinue));
  // Every part of the answer has come: the prompt still waits for a key.
  s.pump_for(400);
  EXPECT_TRUE(s.shows(kContinue)) << "the answer was taken for keys";
  s.type("x");
  ASSERT_TRUE(s.wait_for_text(kMenu));
  s.pump_for(200);
  EXPECT_TRUE(s.shows(kMenu)) << "keys came from nowhere";
  s.send("\x1b");  // the exit screen, over the closing tune
  ASSERT_TRUE(s.wait_for_text("We hope you've enjoyed playing with TONARELLO"));
  s.pump_for(200);
  ASSERT_FALSE(s.exited()) << "the closing tune was to play for 1.5 s";
  s.type(c.typed);
  ASSERT_TRUE(s.wait_exit());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  ASSERT_TRUE(s.settle(50, 3000));
  EXPECT_EQ(s.unread_input(), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    RealClock, TerminalAnswers,
    testing::Values(
        // The device attributes' answer: ESC, then the rest 100 ms later.
        // (Enter typed during the closing tune ends the shell's line.)
        answer_case{"MenuAnswerCut", answering(100, -1), nullptr, true, "ls -l\r", 0, "ls -l\n"},
        answer_case{"MenuNeverAnswered", answering(0, -1, false), nullptr, true, "ls -l\r", 0,
                    "ls -l\n"},
        answer_case{"MenuAnsweredTwice", answering(0, 50), nullptr, true, "ls\r", 0, "ls\n"},
        // The cursor's place: the answer cut, given twice, or never given
        // (then the player waits a second for it, and for a late one until
        // two seconds after it asked; keys typed meanwhile are the shell's).
        answer_case{"PlayerAnswerCut", answering(100, -1), "exittune", false, "", 0, ""},
        answer_case{"PlayerAnsweredTwice", answering(0, 50), "exittune", false, "", 0, ""},
        answer_case{"PlayerAnsweredTwiceOnTheRealClock", answering(0, 50), "opentune", true, "ls\r",
                    300, "ls\n"},
        answer_case{"PlayerNeverAnswered", answering(0, -1, false), "exittune", false, "ls\r", 1500,
                    "ls\n"}),
    [](const testing::TestParamInfo<answer_case>& info) { return std::string(info.param.name); });

// The breaks and tones of notes, from the trace: how long after each delay
// call the next call came, for delays of duration_ms.
std::vector<double> waits_ms(const std::vector<traced>& calls, long duration_ms) {
  std::vector<double> out;
  for (size_t i = 0; i + 1 < calls.size(); ++i)
    if (calls[i].call == "delay" && calls[i].arg == duration_ms)
      out.push_back(calls[i + 1].ms - calls[i].ms);
  return out;
}

// A frame waits for the sound it follows to be heard, but never lengthens
// a wait: under a device that plays two seconds behind the score (as one
// may just after it started), the chart drawn in a note's break, with the
// note typed ahead of it, still leaves the break its 30 ms.
TEST(LaggingDevice, NoWaitLastsLongerThanItsTime) {
  stage st(0, 0);
  st.plant_audio_module(LAGGING_MODULE);
  pty_session s(st.program(), st.env("auto"));
  to_play_mode(s);
  s.type("\x1b");  // back to the menu
  ASSERT_TRUE(s.wait_for_text(kMenu));
  s.type("\rq");  // the chart, and a note at once
  type_timed(s, every(300, "wer"));
  s.pump_for(400);
  s.send("\x1b");
  ASSERT_TRUE(s.wait_for_text(kMenu));
  s.send("\x1b");
  ASSERT_TRUE(s.wait_exit(10000));
  const std::vector<traced> calls = read_trace(st.trace());
  const std::vector<double> breaks = waits_ms(calls, 30);
  ASSERT_EQ(breaks.size(), 4u);
  for (size_t i = 0; i < breaks.size(); ++i) EXPECT_LE(breaks[i], 40.0) << "break " << i;
  std::printf("[ figures  ] breaks %.1f %.1f %.1f %.1f ms\n", breaks[0], breaks[1], breaks[2],
              breaks[3]);
}

// Through a sound server (the private one of scripts/ci-extra's sink
// stage): a note's 30 ms break lasts 30 ms whatever the device is doing,
// also in the first seconds of play mode, when the device that played the
// tune under the welcome is opened again for keys, and after a silence, when
// it has been let go and is opened once more.
TEST(ThroughASoundServer, EveryBreakLasts30ms) {
  if (!std::getenv("TONARELLO_TEST_PULSE"))
    GTEST_SKIP() << "needs a sound server: scripts/ci-extra sink sets TONARELLO_TEST_PULSE";
  stage st(0, 0);
  st.copy_audio_modules();
  // A tune under the welcome, long enough for the device to be playing it
  // behind the score: conprobe's child part of four seconds.
  st.stand_in("opentune", "env PROBE_CHILD=tune '" PROGRAM_DIR "/conprobe'");
  pty_session s(st.program(), st.env("auto"));
  ASSERT_TRUE(s.wait_for_text(kContinue, 10000));
  s.type("x");
  ASSERT_TRUE(s.wait_for_text(kMenu));
  // The chart and a note at once: the chart's frame goes out in the note's
  // break, while the device still plays the tune well behind.
  s.type("\rq");
  type_timed(s, every(300, "werqwer"));
  // A silence long enough for the device to be let go, then more keys.
  s.pump_for(1500);
  type_timed(s, every(300, "asdf"));
  s.pump_for(500);
  s.send("\x1b");
  ASSERT_TRUE(s.wait_for_text(kMenu));
  s.send("\x1b");
  ASSERT_TRUE(s.wait_exit(10000));

  const std::vector<double> breaks_ms = waits_ms(read_trace(st.trace()), 30);
  ASSERT_EQ(breaks_ms.size(), 12u);
  double longest_ms = 0;
  for (size_t i = 0; i < breaks_ms.size(); ++i) {
    EXPECT_GE(breaks_ms[i], 25.0) << "break " << i;
    EXPECT_LE(breaks_ms[i], 40.0) << "break " << i;
    longest_ms = std::max(longest_ms, breaks_ms[i]);
  }
  std::printf("[ figures  ] longest break %.1f ms of %zu\n", longest_ms, breaks_ms.size());
}

}  // namespace

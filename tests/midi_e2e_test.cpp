// The menu program played from a MIDI keyboard of a PipeWire graph (the
// private server and session manager of scripts/ci-extra's midi stage): a
// virtual keyboard, pw-cat playing a MIDI file through a port of its own,
// which the program links to itself, whether it appears after the program
// has started or was there before. Each note-on plays as its key typed would, in order, and
// nothing else a keyboard sends plays; a keyboard that goes away leaves
// the terminal's keys playing. Without a server (the main suite), only a
// source asked for by name is told of at the end.
#include <fcntl.h>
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
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "midi_keys.h"
#include "sound/modules/audio_module.h"
#include "support/pty_session.h"

namespace {

using testing_support::env_list;
using testing_support::pty_session;

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char kContinue[] = "PRESS ANY KEY TO CONTINUE";
const char kMenu[] = "ON-SCREEN SHEET MUSIC.";
const char kPlay[] = "Play Me A Song !!!";

// The notes the keyboard plays, 300 ms apart: C4, E4, G4, C5, and C1,
// below the chart. Between them a note-off, a note-on of velocity 0, a
// note-off in running status, a control change: none of them plays.
const int kNotes[] = {60, 64, 67, 72, 24};
// The file's start: a second of nothing, so that the first note comes after
// the program has linked the keyboard's port; for a keyboard there before
// the program, three, so that it comes after the program is in play mode.
constexpr int kLeadMs = 1000;
constexpr int kLongLeadMs = 3000;

// A standard MIDI file of one track: 480 ticks a quarter at 500000 us a
// quarter, so that 144 ticks are 150 ms.
std::string notes_file(int lead_ms) {
  auto delta = [](int ticks) {
    std::string out;
    out.insert(out.begin(), static_cast<char>(ticks & 0x7f));
    for (ticks >>= 7; ticks > 0; ticks >>= 7)
      out.insert(out.begin(), static_cast<char>(0x80 | (ticks & 0x7f)));
    return out;
  };
  constexpr int half = 144;  // 150 ms
  std::string track = delta(0) + "\xff\x51\x03\x07\xa1\x20";
  track += delta(lead_ms * 480 / 500) + "\xb0\x07\x64";  // a control change: volume
  // What ends each note: status and velocity.
  const unsigned char ends[][2] = {{0x80, 64}, {0x90, 0}, {0x80, 0}, {0x80, 64}, {0x80, 64}};
  for (size_t i = 0; i < std::size(kNotes); ++i) {
    const char note = static_cast<char>(kNotes[i]);
    track += delta(i == 0 ? 0 : half) + "\x90" + std::string(1, note) + "\x64";
    track += delta(half) + static_cast<char>(ends[i][0]) + note + static_cast<char>(ends[i][1]);
  }
  track += delta(0) + std::string("\xff\x2f\x00", 3);
  std::string file("MThd\0\0\0\x06\0\0\0\x01\x01\xe0", 14);
  const uint32_t size = static_cast<uint32_t>(track.size());
  file += "MTrk";
  for (int shift = 24; shift >= 0; shift -= 8) file += static_cast<char>((size >> shift) & 0xff);
  return file + track;
}

// A folder with a copy of the menu program and the MIDI module beside it
// (no players: the program goes on as if their tunes had played), the
// file, the trace and the recording.
class midi_stage {
 public:
  explicit midi_stage(int lead_ms = kLeadMs) {
    char name[] = "/tmp/tonarello-midi-XXXXXX";
    dir_ = mkdtemp(name) ? name : "";
    const std::string rel = AUDIO_MODULE_RELPATH;
    const std::string modules = rel.substr(0, rel.rfind('/'));
    const std::string module =
        modules + "/" + tonarello::audio_module_file(tonarello::audio_module_kind::midi);
    const std::string copy =
        "mkdir -p '" + dir_ + "/bin/" + modules + "' && cp '" PROGRAM_DIR "/tonarela' '" + dir_ +
        "/bin/' && cp '" PROGRAM_DIR "/" + module + "' '" + dir_ + "/bin/" + module + "'";
    if (dir_.empty() || std::system(copy.c_str()) != 0) ADD_FAILURE() << "no stage";
    std::ofstream(midi_file(), std::ios::binary) << notes_file(lead_ms);
  }
  std::string program() const { return dir_ + "/bin/tonarela"; }
  ~midi_stage() {
    const std::string command = "rm -rf '" + dir_ + "'";
    if (!dir_.empty() && std::system(command.c_str()) != 0) std::perror("rm");
  }
  midi_stage(const midi_stage&) = delete;
  midi_stage& operator=(const midi_stage&) = delete;

  env_list env(const char* midi) const {
    env_list env = {{"TONARELLO_CLOCK", "real"},
                    {"TONARELLO_AUDIO", "wav:" + dir_ + "/run.wav"},
                    {"TONARELLO_TRACE", trace()}};
    if (midi) env.push_back({"TONARELLO_MIDI", midi});
    return env;
  }
  std::string trace() const { return dir_ + "/trace"; }
  std::string midi_file() const { return dir_ + "/notes.mid"; }

 private:
  std::string dir_;
};

// The virtual keyboard: pw-cat playing the file through a MIDI port named
// "virtual-keys:...", linked by nothing but the program.
class keyboard {
 public:
  explicit keyboard(const std::string& file) {
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execlp("pw-cat", "pw-cat", "--midi", "--playback", "--target", "0", "--properties",
             "{ node.name = \"virtual-keys\" }", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Gone from the graph, its port with it.
  void unplug() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~keyboard() { unplug(); }
  keyboard(const keyboard&) = delete;
  keyboard& operator=(const keyboard&) = delete;

 private:
  pid_t pid_ = -1;
};

// The graph's MIDI links as pw-link lists them, for a failure to show.
std::string graph_links() {
  std::string out;
  if (std::FILE* p = popen("pw-link --links 2>&1", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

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
    if (program == "tonarela") calls.push_back(t);
  }
  return calls;
}

// The notes of play mode in the trace: each nosound, a 30 ms delay, a sound
// and a 110 ms delay, one after the other, and the sounds' pitches. False
// where the calls do not come so.
struct played {
  std::vector<long> sounds_hz;
  std::vector<double> nosounds_ms;  // when each note's break began
  bool in_form = true;
};
played notes_played(const std::vector<traced>& calls) {
  played out;
  for (size_t i = 0; i + 3 < calls.size(); ++i) {
    if (calls[i].call != "nosound" || calls[i + 1].call != "delay" || calls[i + 1].arg != 30)
      continue;
    if (calls[i + 2].call != "sound" || calls[i + 3].call != "delay" || calls[i + 3].arg != 110) {
      out.in_form = false;
      continue;
    }
    out.sounds_hz.push_back(calls[i + 2].arg);
    out.nosounds_ms.push_back(calls[i].ms);
  }
  return out;
}

// How far a tone is from a MIDI note, folded by octaves to the nearest, in
// cents.
double cents_off(long hz, int note) {
  const double pitch = 69.0 + 12.0 * std::log2(static_cast<double>(hz) / 440.0);
  const double off = std::fmod(std::fabs(pitch - note), 12.0);
  return 100.0 * std::min(off, 12.0 - off);
}

void to_play_mode(pty_session& s) {
  ASSERT_TRUE(s.wait_for_text(kContinue, 10000));
  s.type("x");
  ASSERT_TRUE(s.wait_for_text(kMenu));
  s.type("\r");
  ASSERT_TRUE(s.wait_for_text(kPlay));
}

// Out of play mode and the program, and what the screen says after it.
void leave(pty_session& s) {
  s.type("\r");
  s.pump_for(100);
  s.send("\x1b");
  ASSERT_TRUE(s.wait_for_text(kMenu));
  s.send("\x1b");
  ASSERT_TRUE(s.wait_exit(15000));
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0) << s.output();
}

bool needs_pipewire() { return std::getenv("TONARELLO_TEST_MIDI") != nullptr; }
// Skipped unless asked for; asked for where no server runs, a failure that
// says so (rather than notes that never came).
#define SKIP_WITHOUT_PIPEWIRE()                                                              \
  if (!needs_pipewire())                                                                     \
    GTEST_SKIP() << "needs a PipeWire server and its session manager: scripts/ci-extra "     \
                    "midi sets TONARELLO_TEST_MIDI";                                         \
  ASSERT_TRUE(tonarello::pipewire_running())                                                 \
      << "TONARELLO_TEST_MIDI is set, but no PipeWire server runs for PIPEWIRE_RUNTIME_DIR " \
         "or XDG_RUNTIME_DIR"

struct midi_case {
  const char* name;
  const char* midi;  // TONARELLO_MIDI; null: unset
  bool there_first;  // plugged in before the program started
  bool plays;
  bool tells;  // the end says the source asked for never came
};
void PrintTo(const midi_case& c, std::ostream* out) { *out << c.name; }

class FromAMidiKeyboard : public testing::TestWithParam<midi_case> {};

TEST_P(FromAMidiKeyboard, EachNoteOnPlaysItsKey) {
  SKIP_WITHOUT_PIPEWIRE();
  const midi_case& c = GetParam();
  const int lead_ms = c.there_first ? kLongLeadMs : kLeadMs;
  midi_stage st(lead_ms);
  std::unique_ptr<keyboard> keys;
  if (c.there_first) keys = std::make_unique<keyboard>(st.midi_file());
  pty_session s(st.program(), st.env(c.midi));
  to_play_mode(s);
  if (!keys) keys = std::make_unique<keyboard>(st.midi_file());
  s.pump_for(lead_ms);
  const std::string links = graph_links();
  s.pump_for(5 * 300 + 700);
  keys.reset();
  leave(s);
  const played p = notes_played(read_trace(st.trace()));
  EXPECT_TRUE(p.in_form) << "a note's calls out of their order";
  if (!c.plays) {
    EXPECT_TRUE(p.sounds_hz.empty()) << p.sounds_hz.size() << " notes played";
  } else {
    ASSERT_EQ(p.sounds_hz.size(), std::size(kNotes)) << "the graph's links:\n" << links;
    for (size_t i = 0; i < p.sounds_hz.size(); ++i) {
      const double off = cents_off(p.sounds_hz[i], kNotes[i]);
      EXPECT_LE(off, 50.0) << "note " << kNotes[i] << " sounded " << p.sounds_hz[i] << " Hz";
      std::printf("[ figures  ] note %d: %ld Hz, %.0f cents off\n", kNotes[i], p.sounds_hz[i], off);
    }
    // Each as it came, 300 ms after the one before, give or take a cycle
    // of the graph and a busy machine's late wake-up.
    for (size_t i = 1; i < p.nosounds_ms.size(); ++i) {
      const double apart_ms = p.nosounds_ms[i] - p.nosounds_ms[i - 1];
      EXPECT_NEAR(apart_ms, 300.0, 60.0) << "note " << i;
      std::printf("[ figures  ] note %zu came %.1f ms after the one before\n", i, apart_ms);
    }
  }
  const std::string told = "no MIDI source";
  bool shown = false;
  for (int row = 1; row <= 25; ++row)
    if (s.row_text(row).find(told) != std::string::npos) shown = true;
  EXPECT_EQ(shown, c.tells) << s.output();
}

INSTANTIATE_TEST_SUITE_P(
    PipeWire, FromAMidiKeyboard,
    testing::Values(midi_case{"EverySource", nullptr, false, true, false},
                    midi_case{"ASourceThereBeforeTheProgram", nullptr, true, true, false},
                    midi_case{"ASourceByPartOfItsName", "VIRTUAL-keys", false, true, false},
                    midi_case{"Off", "off", false, false, false},
                    midi_case{"ASourceByANameThatNeverCame", "no-such-keyboard", false, false,
                              true}),
    [](const testing::TestParamInfo<midi_case>& info) { return std::string(info.param.name); });

// A keyboard unplugged while it plays: the notes it played are played, and
// the terminal's keys go on playing, with nothing said.
TEST(FromAMidiKeyboardGone, TheTerminalsKeysGoOn) {
  SKIP_WITHOUT_PIPEWIRE();
  midi_stage st;
  pty_session s(st.program(), st.env(nullptr));
  to_play_mode(s);
  {
    keyboard keys(st.midi_file());
    // Unplugged once the second note has sounded, before the third comes
    // 300 ms after it.
    const int64_t give_up = now_ms() + kLeadMs + 5000;
    while (notes_played(read_trace(st.trace())).sounds_hz.size() < 2 && now_ms() < give_up)
      s.pump_for(20);
    s.pump_for(100);
  }
  s.pump_for(300);
  for (const char* key : {"o", "a"}) {
    s.type(key);
    s.pump_for(300);
  }
  leave(s);
  const played p = notes_played(read_trace(st.trace()));
  EXPECT_TRUE(p.in_form);
  EXPECT_EQ(p.sounds_hz, (std::vector<long>{261, 329, 493, 123}));
  EXPECT_FALSE(s.shows("MIDI")) << s.output();
}

// Without PipeWire: no MIDI, and nothing said of it, unless a source was
// asked for by name, which never came.
struct no_server_case {
  const char* name;
  const char* midi;  // TONARELLO_MIDI; null: unset
  bool tells;
};
void PrintTo(const no_server_case& c, std::ostream* out) { *out << c.name; }

class WithoutPipeWire : public testing::TestWithParam<no_server_case> {};

TEST_P(WithoutPipeWire, TheEndTellsOnlyOfASourceAskedFor) {
  const no_server_case& c = GetParam();
  midi_stage st;
  env_list env = {{"TONARELLO_CLOCK", "virtual"},
                  {"TONARELLO_AUDIO", "none"},
                  {"PIPEWIRE_REMOTE", ""},
                  {"PIPEWIRE_RUNTIME_DIR", "/nonexistent"},
                  {"XDG_RUNTIME_DIR", "/nonexistent"}};
  if (c.midi) env.push_back({"TONARELLO_MIDI", c.midi});
  pty_session s(st.program(), env);
  ASSERT_TRUE(s.wait_for_text(kContinue));
  s.type("x");
  ASSERT_TRUE(s.wait_for_text(kMenu));
  s.send("\x1b");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  const std::string line =
      "tonarela: no MIDI source whose name holds \"keystation\" came, so none was read.";
  EXPECT_EQ(s.shows(line), c.tells) << s.output();
  EXPECT_EQ(s.shows("MIDI"), c.tells) << s.output();
}

INSTANTIATE_TEST_SUITE_P(NoServer, WithoutPipeWire,
                         testing::Values(no_server_case{"Unset", nullptr, false},
                                         no_server_case{"Off", "off", false},
                                         no_server_case{"ASourceByName", "keystation", true}),
                         [](const testing::TestParamInfo<no_server_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

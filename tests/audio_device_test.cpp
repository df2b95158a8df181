// The audio device where what it stands on fails: a module file cut short,
// a sound server that never answers, one that goes away in the middle of a
// run. Each run is a copy of the probe program in a folder of its own, with
// the modules placed beside it as an installation has them.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sound/modules/audio_module.h"
#include "support/child.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/wav_file.h"

namespace {

namespace fs = std::filesystem;
using testing_support::child_request;
using testing_support::env_list;
using testing_support::find_program;
using testing_support::pty_session;
using testing_support::start_child;

const std::string bin = PROGRAM_DIR;
// Where the programs look for their modules, relative to themselves.
const std::string module_dir = fs::path(AUDIO_MODULE_RELPATH).parent_path().string();
constexpr const char* pulse_module =
    tonarello::audio_module_file(tonarello::audio_module_kind::pulse);
constexpr const char* sdl_module = tonarello::audio_module_file(tonarello::audio_module_kind::sdl);
const std::string notice = "conprobe: no audio device could be opened, so this run was silent.";
const std::string lost_notice =
    "conprobe: the audio device stopped playing for a while, so part of this run was silent.";
const std::string never_notice = "conprobe: the audio device never played, so this run was silent.";

int64_t now_ms() {
  timespec ts = {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_until_ms(int64_t at_ms) {
  const int64_t left = at_ms - now_ms();
  if (left > 0) usleep(static_cast<useconds_t>(left * 1000));
}

// A run's environment: its own runtime folder (so no PipeWire server is
// found), the given PulseAudio server, and none of a user's sound settings.
env_list sound_env(const std::string& folder, const std::string& pulse_server,
                   const env_list& more) {
  env_list e = {{"TONARELLO_AUDIO", "auto"},
                {"TONARELLO_CLOCK", "real"},
                {"XDG_RUNTIME_DIR", folder},
                {"PIPEWIRE_REMOTE", ""},
                {"PULSE_SERVER", pulse_server}};
  for (const auto& [name, value] : more) {
    bool replaced = false;
    for (auto& kept : e)
      if (kept.first == name) {
        kept.second = value;
        replaced = true;
      }
    if (!replaced) e.emplace_back(name, value);
  }
  if (std::none_of(e.begin(), e.end(), [](const auto& v) { return v.first == "SDL_AUDIODRIVER"; }))
    e.emplace_back("SDL_AUDIODRIVER", "");
  return e;
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// A folder with a copy of the probe in bin/ and a module folder beside it;
// removed with everything in it.
class installation {
 public:
  installation() {
    char name[] = "/tmp/tonarello-audio-XXXXXX";
    root_ = mkdtemp(name) ? name : "";
    fs::create_directories(root_ + "/bin/" + module_dir);
    fs::copy_file(bin + "/conprobe", root_ + "/bin/conprobe");
  }
  ~installation() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  installation(const installation&) = delete;
  installation& operator=(const installation&) = delete;
  std::string probe() const { return root_ + "/bin/conprobe"; }
  std::string module(const std::string& name) const {
    return root_ + "/bin/" + module_dir + "/" + name;
  }
  std::string operator/(const std::string& name) const { return root_ + "/" + name; }
  // A run's environment, with no sound server.
  env_list env(const env_list& more) const {
    return sound_env(root_, "unix:" + root_ + "/no-server", more);
  }

 private:
  std::string root_;
};

std::vector<char> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where a built module may be cut: after its ELF header (its program
// headers missing), inside its first segment, and inside its last one.
std::vector<size_t> cuts_of(const std::string& path) {
  const std::vector<char> image = read_all(path);
  ElfW(Ehdr) header;
  std::memcpy(&header, image.data(), sizeof header);
  size_t first = 0;
  size_t last = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_LOAD || segment.p_filesz == 0) continue;
    if (first == 0) first = segment.p_offset + segment.p_filesz / 2;
    last = segment.p_offset + segment.p_filesz / 2;
  }
  return {sizeof header, first, last};
}

struct truncated_case {
  const char* name;
  const char* module;  // the one cut short
  // The sound library's driver (the library's module is then the only one
  // tried); empty: PulseAudio's module first.
  const char* sdl_driver;
};

class TruncatedModule : public ::testing::TestWithParam<truncated_case> {};

// A module file cut short is a module that is not there: the next one is
// tried (here a library planted in its place, which marks that it was
// loaded) and, with none that opens a device, the run goes on silently and
// says so at its end.
TEST_P(TruncatedModule, IsPassedOverWithoutAFault) {
  const truncated_case& c = GetParam();
  const std::string built = bin + "/" + module_dir + "/" + c.module;
  for (size_t cut : cuts_of(built)) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " bytes");
    installation dir;
    fs::copy_file(built, dir.module(c.module));
    fs::resize_file(dir.module(c.module), cut);
    const bool pulse_first = *c.sdl_driver == '\0';
    if (pulse_first) fs::copy_file(PLANTED_MODULE, dir.module(sdl_module));
    const std::string mark = dir / "mark";
    pty_session s(dir.probe(), dir.env({{"SDL_AUDIODRIVER", c.sdl_driver}, {"PLANTED_MARK", mark}}),
                  25, 80, "", "", {"wait"});
    ASSERT_TRUE(s.settle(300));
    s.send("x");
    ASSERT_TRUE(s.wait_exit());
    ASSERT_TRUE(WIFEXITED(s.exit_status()))
        << "ended by signal " << (WIFSIGNALED(s.exit_status()) ? WTERMSIG(s.exit_status()) : 0);
    EXPECT_EQ(WEXITSTATUS(s.exit_status()), 0);
    EXPECT_EQ(count_of(s.output(), notice), 1u) << s.output().substr(s.output().size() / 2);
    if (pulse_first) {
      EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the next module was not tried";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, TruncatedModule,
                         ::testing::Values(truncated_case{"Pulse", pulse_module, ""},
                                           truncated_case{"SoundLibrary", sdl_module, "dummy"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A socket that takes connections and never answers, as a hung sound
// server's does (the kernel completes a connection to a listening socket
// before anything accepts it).
class mute_server {
 public:
  explicit mute_server(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~mute_server() {
    for (int c : taken_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  mute_server(const mute_server&) = delete;
  mute_server& operator=(const mute_server&) = delete;
  bool listening() const { return fd_ >= 0; }
  // The connections made to it so far.
  int connections() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      taken_.push_back(c);
    }
    return static_cast<int>(taken_.size());
  }

 private:
  int fd_ = -1;
  std::vector<int> taken_;
};

struct mute_case {
  const char* name;
  int key_after_ms;  // the run ends with a key this long after it started
};

class MuteServer : public ::testing::TestWithParam<mute_case> {};

// A sound server that never answers is given a second; then nothing else
// goes to it (the sound library's drivers would wait for it half a minute),
// the run goes on silently, ends on time, before or after that second, and
// says it was silent.
TEST_P(MuteServer, IsGivenUpOnAndTheRunEndsOnTime) {
  installation dir;
  mute_server server(dir / "native");
  ASSERT_TRUE(server.listening());
  const env_list env = sound_env(dir / "", "unix:" + (dir / "native"), {});
  const int64_t started = now_ms();
  pty_session s(bin + "/conprobe", env, 25, 80, "", "", {"wait"});
  ASSERT_TRUE(s.settle());
  sleep_until_ms(started + GetParam().key_after_ms);
  const int64_t key_ms = now_ms();
  s.send("x");
  ASSERT_TRUE(s.wait_exit());
  const int64_t late_ms = now_ms() - key_ms;
  ASSERT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  EXPECT_LT(late_ms, 500) << "the end waited for the server";
  EXPECT_EQ(count_of(s.output(), notice), 1u) << s.output().substr(s.output().size() / 2);
  EXPECT_EQ(server.connections(), 1) << "something else went to the server that did not answer";
}

INSTANTIATE_TEST_SUITE_P(Ends, MuteServer,
                         ::testing::Values(mute_case{"WithinTheSecond", 400},
                                           mute_case{"AfterIt", 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

bool installed(const std::string& program) {
  return access(find_program(program).c_str(), X_OK) == 0;
}

void stop_child(int sig, pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, sig);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

pid_t start_helper(const std::string& program, const std::vector<std::string>& args,
                   const env_list& env, int stdout_fd = testing_support::null_device) {
  child_request r;
  r.path = find_program(program);
  r.args = args;
  r.env = env;
  r.stdout_fd = stdout_fd;
  r.stderr_fd = testing_support::null_device;
  return start_child(r).pid;
}

// Whether a command of the sound server's tools succeeds, within a second.
bool succeeds(const std::string& program, const std::vector<std::string>& args,
              const env_list& env) {
  support::ProcessRequest r;
  r.path = find_program(program);
  r.arguments = args;
  r.environment = env;
  r.timeout = std::chrono::milliseconds(1000);
  const support::ProcessResult result = support::run_process(r);
  return result.exited && result.exit_status == 0;
}

// Tries a check every 25 ms for five seconds, until it holds.
template <typename Check>
bool eventually(Check check) {
  for (int i = 0; i < 200; ++i) {
    if (check()) return true;
    usleep(25000);
  }
  return false;
}

// A sound server of the test's own, which the test kills and starts again,
// with one null sink ("check") that its clients play to and whose monitor
// is recorded with parec.
class test_server {
 public:
  virtual ~test_server() { stop_recording(); }
  test_server() = default;
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;
  // What its clients are given to find it.
  virtual env_list env() const = 0;
  // Starts it, and returns once its sink is there.
  virtual bool start() = 0;
  // Kills it at once, as a crash would.
  virtual void kill_now() = 0;
  // Records the sink's monitor into the file until stop_recording, and
  // returns once the recording holds what the sink plays (a recorder's
  // first samples may come a second after it starts, and what the sink
  // played meanwhile is not in them). Silence is played into the sink
  // meanwhile, so that the monitor delivers whatever else plays.
  bool record(const std::string& file) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<std::string> format = {"--raw", "--format=s16le", "--rate=48000",
                                             "--channels=1"};
    std::vector<std::string> args = {"-d", "check.monitor"};
    args.insert(args.end(), format.begin(), format.end());
    args.emplace_back("--latency-msec=" + std::to_string(recorder_latency_ms_));
    recorder_ = start_helper("parec", args, env(), fd);
    close(fd);
    args = {"-d", "check"};
    args.insert(args.end(), format.begin(), format.end());
    args.emplace_back("/dev/zero");
    silence_ = start_helper("pacat", args, env());
    std::error_code ignored;
    return recorder_ > 0 && silence_ > 0 &&
           eventually([&] { return fs::file_size(file, ignored) > 0; });
  }
  void stop_recording() {
    stop_child(SIGTERM, silence_);
    stop_child(SIGTERM, recorder_);
  }

 protected:
  // What the recorder asks the server to hold: a short fragment, without
  // which a server hands the recording over in pieces of seconds.
  int recorder_latency_ms_ = 20;

 private:
  pid_t recorder_ = -1;
  pid_t silence_ = -1;
};

// A PulseAudio server of the test's own on a socket in a folder of its own.
class private_server : public test_server {
 public:
  explicit private_server(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ + "/run");
  }
  ~private_server() override { stop_child(SIGTERM, server_); }
  std::string address() const { return "unix:" + dir_ + "/native"; }
  env_list env() const override {
    return {{"PULSE_SERVER", address()},
            {"PULSE_RUNTIME_PATH", dir_ + "/run"},
            {"PULSE_STATE_PATH", dir_ + "/run"},
            {"PULSE_SINK", "check"},
            {"HOME", dir_}};
  }
  bool start() override {
    server_ = start_helper(
        "pulseaudio",
        {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-F", "/dev/null",
         "--load=module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
         "--load=module-null-sink sink_name=check rate=48000 channels=1"},
        env());
    const std::string probe =
        "PULSE_SERVER='" + address() + "' pactl list short sinks 2>/dev/null | grep -q check";
    return server_ > 0 && eventually([&] { return std::system(probe.c_str()) == 0; });
  }
  void kill_now() override { stop_child(SIGKILL, server_); }

 private:
  std::string dir_;
  pid_t server_ = -1;
};

// Whether something listens on a unix socket.
bool socket_answers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answers;
}

// A PipeWire server of the test's own, as a desktop session runs one, in a
// runtime folder of its own: a session bus, the server, its session manager
// (WirePlumber, unless there is to be none: then nothing links a stream to
// a sink) and its PulseAudio service, through which the null sink is made
// the default and recorded. WirePlumber takes the sound tests' own
// configuration (SESSION_CONFIG_DIR), which needs no logind.
class private_pipewire : public test_server {
 public:
  private_pipewire(std::string dir, bool session_manager)
      : dir_(std::move(dir)), run_(dir_ + "/run"), session_manager_(session_manager) {
    fs::create_directories(run_);
    fs::permissions(run_, fs::perms::owner_all);
    // A recorder asking for 20 ms would take the graph's cycle down from the
    // tune's 2048 frames as it joins, and the tune's mapping, settled on the
    // longer cycle, would move by the difference; at 100 ms it stays.
    recorder_latency_ms_ = 100;
  }
  ~private_pipewire() override {
    kill_now();
    stop_child(SIGTERM, bus_);
  }
  // The tools it needs, or empty.
  static std::string missing(bool session_manager) {
    std::string names;
    for (const char* tool :
         {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl", "parec"})
      if ((session_manager || tool == std::string("pipewire")) && !installed(tool))
        names += std::string(names.empty() ? "" : ", ") + tool;
    return names;
  }
  env_list env() const override {
    return {{"XDG_RUNTIME_DIR", run_},
            {"PIPEWIRE_RUNTIME_DIR", run_},
            {"PIPEWIRE_REMOTE", "pipewire-0"},
            {"PULSE_RUNTIME_PATH", run_ + "/pulse"},
            {"PULSE_SERVER", "unix:" + run_ + "/pulse/native"},
            {"PULSE_STATE_PATH", dir_ + "/state"},
            {"HOME", dir_},
            {"XDG_CONFIG_HOME", SESSION_CONFIG_DIR},
            {"XDG_STATE_HOME", dir_ + "/state"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run_ + "/bus"}};
  }
  bool start() override {
    if (session_manager_ && bus_ < 0) {
      bus_ = start_helper(
          "dbus-daemon",
          {"--session", "--address=unix:path=" + run_ + "/bus", "--nofork", "--nopidfile"}, env());
      if (!eventually([&] { return socket_answers(run_ + "/bus"); })) return false;
    }
    server_ = start_helper("pipewire", {}, env());
    if (!eventually([&] { return socket_answers(run_ + "/pipewire-0"); })) return false;
    if (!session_manager_) return true;
    session_ = start_helper("wireplumber", {}, env());
    pulse_ = start_helper("pipewire-pulse", {}, env());
    const env_list e = env();
    return eventually([&] {
             return succeeds(
                 "pactl",
                 {"load-module", "module-null-sink", "sink_name=check", "rate=48000", "channels=1"},
                 e);
           }) &&
           eventually([&] {
             return succeeds("pactl", {"set-default-sink", "check"}, e);
           });
  }
  void kill_now() override {
    stop_child(SIGKILL, pulse_);
    stop_child(SIGKILL, session_);
    stop_child(SIGKILL, server_);
  }

 private:
  std::string dir_;
  std::string run_;
  bool session_manager_;
  pid_t bus_ = -1;
  pid_t server_ = -1;
  pid_t session_ = -1;
  pid_t pulse_ = -1;
};

// A tone in a recording from a sound server's monitor: a run of sound (a
// sample beyond +-300) that ends with 10 ms of quiet; its pitch from the
// spacing of its first and last zero crossings where the wave goes from one
// of its levels to the other (past half its level each way). The ringing
// of a band-limited start and stop crosses zero too, within a few samples,
// but never reaches that far: counted, it would put a piece of a tone a
// few milliseconds long, as a tone cut by the stream's return or by the
// recording's start is, a few percent sharp.
struct heard_tone {
  double start_ms = 0;
  double length_ms = 0;
  double hz = 0;
};

std::vector<heard_tone> tones_in(const std::string& raw) {
  const std::vector<char> bytes = read_all(raw);
  std::vector<int16_t> x(bytes.size() / 2);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  std::vector<heard_tone> tones;
  size_t start = 0;
  size_t quiet = 0;
  bool in_tone = false;
  auto finish = [&](size_t end) {
    // The tone's level: most samples of a square wave sit on it.
    std::vector<int> magnitudes;
    for (size_t i = start; i < end; ++i) magnitudes.push_back(std::abs(x[i]));
    const auto middle = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2);
    std::nth_element(magnitudes.begin(), middle, magnitudes.end());
    const std::vector<double> crossings =
        support::zero_crossings(x.data() + start, end - start, *middle / 2.0);
    if (crossings.size() < 3) return;
    const double span_s = (crossings.back() - crossings.front()) / 48000;
    tones.push_back({static_cast<double>(start) / 48.0, static_cast<double>(end - start) / 48.0,
                     static_cast<double>(crossings.size() - 1) / 2 / span_s});
  };
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) > 300) {
      if (!in_tone) start = i;
      in_tone = true;
      quiet = 0;
    } else if (in_tone && ++quiet >= 480) {
      finish(i - quiet);
      in_tone = false;
    }
  }
  if (in_tone) finish(x.size());
  return tones;
}

// Which of the probe's forty steps (see conprobe's steps) a pitch is; -1:
// none.
int step_of(double hz) {
  double step_hz = 300;
  for (int i = 0; i < 40; ++i) {
    const double played = std::floor(step_hz);
    if (std::fabs(hz - played) < played * 0.012) return i;
    step_hz *= 1.03;
  }
  return -1;
}

// The sound server killed in the middle of a tune and started again three
// seconds later: the device notices, looks for it again, and plays on from
// where the tune then is, within about a second of the server's return or
// of the recording's start, whichever is later (what was due meanwhile is
// not heard late); the run takes no longer than one the server stayed up
// for, and says at its end that part of it was silent. env: the probe's,
// which finds the server and no other.
void expect_tune_goes_on(test_server& server, const env_list& env, const std::string& recording) {
  ASSERT_TRUE(server.start());
  constexpr int64_t step_ms = 200;
  // The reference: the same run with the server up throughout.
  int64_t started = now_ms();
  {
    pty_session s(bin + "/conprobe", env, 25, 80, "", "", {"steps"});
    ASSERT_TRUE(s.wait_exit(20000));
    ASSERT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
    EXPECT_EQ(s.output().find("silent"), std::string::npos);
  }
  const int64_t reference_ms = now_ms() - started;
  started = now_ms();
  pty_session s(bin + "/conprobe", env, 25, 80, "", "", {"steps"});
  // Its terminal answers meanwhile, as a terminal would.
  s.pump_for(static_cast<int>(started + 2000 - now_ms()));
  server.kill_now();
  s.pump_for(static_cast<int>(started + 5000 - now_ms()));
  // The server may play again before start() has also made and chosen its
  // sink: a tone missed is one that was over before it was started.
  const int64_t restarted_ms = now_ms() - started;
  ASSERT_TRUE(server.start());
  const int64_t back_ms = now_ms() - started;
  ASSERT_TRUE(server.record(recording));
  const int64_t recorded_ms = now_ms() - started;
  ASSERT_TRUE(s.wait_exit(20000));
  const int64_t took_ms = now_ms() - started;
  // What the monitor still holds reaches the file.
  usleep(500000);
  server.stop_recording();
  ASSERT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  EXPECT_LT(took_ms - reference_ms, 500)
      << "the run took " << took_ms << " ms, with the server up " << reference_ms << " ms";
  const std::string out = testing_support::unwrapped(s.output());
  EXPECT_EQ(count_of(out, lost_notice), 1u) << out.substr(out.size() / 2);
  EXPECT_GT(out.find(lost_notice), out.rfind("\x1b[?25h")) << "told before the terminal was back";
  const std::vector<heard_tone> heard = tones_in(recording);
  std::string listing = "server started again at " + std::to_string(restarted_ms) +
                        " ms, back at " + std::to_string(back_ms) + " ms, recorded from " +
                        std::to_string(recorded_ms) + " ms; heard:";
  for (const heard_tone& t : heard)
    listing += " " + std::to_string(static_cast<int>(t.hz)) + " Hz " +
               std::to_string(static_cast<int>(t.length_ms)) + " ms at " +
               std::to_string(static_cast<int>(t.start_ms)) + ";";
  std::printf("%s\n", listing.c_str());
  SCOPED_TRACE(listing);
  ASSERT_GE(heard.size(), 5u) << "nothing was heard once the server was back";
  const int first = step_of(heard.front().hz);
  ASSERT_GE(first, 0) << heard.front().hz << " Hz is no step";
  // Still due when the server was started again (a tone missed is not
  // heard late), and heard within about a second and a half of its return.
  EXPECT_GT(first * step_ms + 150, restarted_ms - 100) << "step " << first << " was missed";
  EXPECT_LT(first * step_ms, std::max(back_ms, recorded_ms) + 1500)
      << "heard only from step " << first;
  for (size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE("tone " + std::to_string(i) + " at " + std::to_string(heard[i].hz) + " Hz");
    EXPECT_EQ(step_of(heard[i].hz), first + static_cast<int>(i));
    // The first may have begun before the stream played again.
    if (i == 0) continue;
    EXPECT_NEAR(heard[i].length_ms, 150, 15);
    EXPECT_NEAR(
        heard[i].start_ms + heard[i].length_ms - (heard[i - 1].start_ms + heard[i - 1].length_ms),
        step_ms, 10);
  }
  EXPECT_EQ(step_of(heard.back().hz), 39) << "the tune's end was not heard";
}

TEST(ServerRestart, TheTuneGoesOnWhereItIs) {
  if (!installed("pulseaudio") || !installed("parec") || !installed("pactl"))
    GTEST_SKIP() << "needs pulseaudio and pulseaudio-utils (scripts/ci-extra installs them and "
                    "runs this in its sink stage)";
  installation dir;
  private_server server(dir / "server");
  expect_tune_goes_on(server, sound_env(dir / "", server.address(), server.env()),
                      dir / "heard.raw");
}

// The same through a PipeWire server's graph (the PipeWire module), the
// server, its session manager and its PulseAudio service all killed and
// started again, as a desktop session restarts them.
TEST(PipeWireRestart, TheTuneGoesOnWhereItIs) {
  if (const std::string missing = private_pipewire::missing(true); !missing.empty())
    GTEST_SKIP() << "needs " << missing
                 << " (Debian's pipewire, wireplumber, pipewire-pulse, dbus and pulseaudio-utils)";
  installation dir;
  private_pipewire server(dir / "server", true);
  expect_tune_goes_on(server, sound_env(dir / "", "", server.env()), dir / "heard.raw");
}

struct unlinked_case {
  const char* name;
  const char* scenario;  // of the probe
  // The run ends with a key this long after it started (0: by itself,
  // its score this long).
  int64_t key_after_ms;
  int64_t score_ms;
};

class UnlinkedStream : public ::testing::TestWithParam<unlinked_case> {};

// A PipeWire server with no session manager: the stream's node is made,
// and nothing ever links it to a sink, so the device never plays. The run
// goes on, ends as soon as its score does (the device has had its second
// to start), and says at its end that it was silent.
TEST_P(UnlinkedStream, TheRunEndsWithItsScoreAndSaysItWasSilent) {
  const unlinked_case& c = GetParam();
  if (!installed("pipewire")) GTEST_SKIP() << "needs pipewire (Debian's pipewire)";
  installation dir;
  private_pipewire server(dir / "server", false);
  ASSERT_TRUE(server.start());
  const int64_t started = now_ms();
  pty_session s(bin + "/conprobe", sound_env(dir / "", "", server.env()), 25, 80, "", "",
                {c.scenario});
  int64_t end_ms = c.score_ms;
  if (c.key_after_ms != 0) {
    ASSERT_TRUE(s.settle());
    sleep_until_ms(started + c.key_after_ms);
    end_ms = now_ms() - started;
    s.send("x");
  }
  ASSERT_TRUE(s.wait_exit(20000));
  const int64_t late_ms = now_ms() - started - end_ms;
  ASSERT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  EXPECT_LT(late_ms, 500) << "the end waited for the device";
  const std::string out = testing_support::unwrapped(s.output());
  EXPECT_EQ(count_of(out, never_notice), 1u) << out.substr(out.size() / 2);
  EXPECT_EQ(count_of(out, lost_notice), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, UnlinkedStream,
                         ::testing::Values(unlinked_case{"AtAKey", "wait", 1500, 0},
                                           // Forty steps of 200 ms.
                                           unlinked_case{"WithItsTune", "steps", 0, 8000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

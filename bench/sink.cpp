// What reaches a real sound server. A private PulseAudio (or PipeWire)
// server with two null sinks (which take audio in real time, as a sound
// card does), each sink's monitor recorded with parec, one busy loop per
// core running unless --idle. The programs play to one sink while a
// reference client (paplay, or pw-play under PipeWire, of the same tune's
// virtual-clock WAV, or a pacat stream fed as it takes its samples) plays to
// the other, in the same seconds under the same load.
#include "sink.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runs.h"
#include "sound/modules/audio_module.h"
#include "support/child.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/wav_file.h"
#include "synth.h"
#include "verdicts.h"

namespace bench {
namespace {

constexpr double rate = 48000;

std::string fmt(const char* f, double a, double b = 0, double c = 0, double d = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

// Prints a goal's verdict with its figures and adds it to the benchmark's
// list, which the summary and the exit status count.
void judge(const std::string& goal, bool pass, const std::string& ours, const std::string& ref) {
  std::printf("  %-58s %s\n      ours: %s\n      reference: %s\n", goal.c_str(),
              pass ? "PASS" : "FAIL", ours.c_str(), ref.c_str());
  record_verdict({goal, ours, ref, pass});
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(p / 100.0 * v.size())) - (p > 0 ? 1 : 0);
  return v[std::min(i, v.size() - 1)];
}

// Starts a command found on PATH with its standard descriptors on /dev/null
// unless given (its errors shown under TONARELLO_BENCH_VERBOSE). It stays in
// this process's group, so that a Ctrl-C ends the server and the recorders
// with the benchmark. -1, said why, when it did not start.
pid_t spawn(const std::vector<std::string>& args, const env_list& env, int out_fd = -1,
            int in_fd = -1) {
  testing_support::child_request request;
  request.path = testing_support::find_program(args.front());
  request.args.assign(args.begin() + 1, args.end());
  request.env = env;
  request.stdin_fd = in_fd >= 0 ? in_fd : testing_support::null_device;
  request.stdout_fd = out_fd >= 0 ? out_fd : testing_support::null_device;
  request.stderr_fd = std::getenv("TONARELLO_BENCH_VERBOSE") != nullptr
                          ? testing_support::same_as_ours
                          : testing_support::null_device;
  request.own_group = false;
  const testing_support::started_child child = testing_support::start_child(request);
  if (child.pid < 0) std::fprintf(stderr, "sink: %s\n", child.error.c_str());
  return child.pid;
}

// A command in a session of its own, as a desktop runs its sound server
// (a service) and a player (from a terminal of its own): with the kernel's
// autogroup scheduling, the tasks of a session share one group's turn, and
// a helper left in this process's session would share its turn with the
// busy loops. setsid(1) makes a child that leads no group a session leader
// where it stands, so that its pid stays the one spawn gives.
std::vector<std::string> own_session(std::vector<std::string> args) {
  args.insert(args.begin(), "setsid");
  return args;
}

// Waits for a child that ran; status as waitpid gives it, or -1 for none.
int wait_child(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

// Waits for a child that ran, with its own resource use (wall time from
// start_ns).
run_result wait_usage(pid_t pid, int64_t start_ns) {
  run_result r;
  if (pid <= 0) return r;
  rusage ru = {};
  int status = 0;
  while (wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR) return r;
  r.started = true;
  r.status = status;
  r.wall_s = static_cast<double>(now_ns() - start_ns) / 1e9;
  r.cpu_user_s = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6;
  r.cpu_sys_s = static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
  r.voluntary_switches = ru.ru_nvcsw;
  r.involuntary_switches = ru.ru_nivcsw;
  return r;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  wait_child(pid);
}

bool succeeds(const std::vector<std::string>& args, const env_list& env) {
  const int status = wait_child(spawn(args, env));
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the recorder asks the server to hold. Under PipeWire a recorder is a
// stream of the sink's graph too: one that asks for 5 ms sets the graph's
// quantum to 256 frames whatever the programs ask for, and it is itself a
// client that can miss a cycle (the recording then lacks a quantum); 40 ms
// asks for no quantum shorter than the players' own. A PulseAudio null
// sink then runs at the recorder's latency, and a long one gave paplay's
// recording 149 gaps in the closing tune in both runs that tried it: 5 ms.
// The sink's period is then the recorder's, and a player of a file wakes
// at it (paplay about 95 times a second); --recorder-ms=N sets another,
// for what a tune costs beside a player that wakes as it would at a sound
// card (the recordings' timing then counts for less).
int recorder_latency_ms(sink_server kind, int asked_ms) {
  if (asked_ms > 0) return asked_ms;
  return kind == sink_server::pipewire ? 40 : 5;
}

// The private server with the two null sinks, "ours" (also the default
// sink, where a client that names none plays) and "ref", gone with this
// object. PulseAudio itself, or PipeWire with its session manager and its
// PulseAudio service (which parec, paplay and pacat talk to), each on a
// bus of its own.
class sound_server {
 public:
  sound_server(const std::string& dir, sink_server kind, int recorder_ms)
      : kind_(kind), recorder_ms_(recorder_latency_ms(kind, recorder_ms)) {
    const std::string run = dir + "/run";
    mkdir(run.c_str(), 0700);
    if (kind == sink_server::pulseaudio) {
      const std::string socket = dir + "/native";
      // No PipeWire server where the programs would look for one.
      env_ = {{"PULSE_SERVER", "unix:" + socket}, {"PULSE_RUNTIME_PATH", run},
              {"PULSE_STATE_PATH", run},          {"XDG_RUNTIME_DIR", run},
              {"PIPEWIRE_RUNTIME_DIR", run},      {"HOME", dir}};
      pids_.push_back(spawn(
          own_session({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                       "--use-pid-file=no", "-F", "/dev/null",
                       "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                       "--load=module-null-sink sink_name=ours rate=48000 channels=1",
                       "--load=module-null-sink sink_name=ref rate=48000 channels=1"}),
          env_));
      for (int i = 0; i < 100 && !ready(); ++i) usleep(50000);
      return;
    }
    // The session manager wants a session bus; the sound server's clients
    // find it by XDG_RUNTIME_DIR.
    const std::string bus = "unix:path=" + run + "/bus";
    env_ = {{"XDG_RUNTIME_DIR", run},
            {"PIPEWIRE_RUNTIME_DIR", run},
            {"PULSE_SERVER", "unix:" + run + "/pulse/native"},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            // The session manager's own configuration: one that needs no logind.
            {"XDG_CONFIG_HOME", SESSION_CONFIG_DIR},
            {"XDG_STATE_HOME", dir + "/state"},
            {"HOME", dir}};
    pids_.push_back(spawn(
        own_session({"dbus-daemon", "--session", "--address=" + bus, "--nofork", "--nopidfile"}),
        env_));
    usleep(300000);
    pids_.push_back(spawn(own_session({"pipewire"}), env_));
    usleep(300000);
    pids_.push_back(spawn(own_session({"wireplumber"}), env_));
    pids_.push_back(spawn(own_session({"pipewire-pulse"}), env_));
    for (int i = 0; i < 100 && !succeeds({"pactl", "info"}, env_); ++i) usleep(50000);
    succeeds(
        {"pactl", "load-module", "module-null-sink", "sink_name=ours", "rate=48000", "channels=1"},
        env_);
    succeeds(
        {"pactl", "load-module", "module-null-sink", "sink_name=ref", "rate=48000", "channels=1"},
        env_);
    for (int i = 0; i < 100 && !ready(); ++i) usleep(50000);
  }
  ~sound_server() {
    for (auto p = pids_.rbegin(); p != pids_.rend(); ++p) end(*p);
  }
  // Both sinks are there, and ours is the default.
  bool ready() const {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t p = spawn({"pactl", "info"}, env_, fds[1]);
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    const int status = wait_child(p);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    if (out.find("Default Sink: ours") != std::string::npos) return true;
    succeeds({"pactl", "set-default-sink", "ours"}, env_);
    return false;
  }
  const env_list& env() const { return env_; }
  int recorder_ms() const { return recorder_ms_; }
  sink_server kind() const { return kind_; }

 private:
  sink_server kind_;
  int recorder_ms_;
  env_list env_;
  std::vector<pid_t> pids_;
};

// How far ahead of a sample the reads that bound its time are looked for:
// a few dozen of the recorder's reads.
constexpr double mapping_window_s = 1.0;

// parec on a sink's monitor; each read is timed, so that a sample's place
// in the stream maps to the monotonic clock: a read at t that brought the
// stream up to n samples bounds when sample n was played (t - n / rate at
// the latest), and the earliest such bound over the reads that follow a
// sample closely is when it was played. Taken piecewise, not once for the
// whole recording: while a sink's graph changes its quantum, PipeWire's
// monitor steps its read position by a few hundred samples, and a single
// origin would map every sample after the step that much early.
class monitor_recording {
 public:
  monitor_recording(const env_list& env, const std::string& sink, int latency_ms) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = spawn(
        own_session({"parec", "-d", sink + ".monitor", "--raw", "--format=s16le", "--rate=48000",
                     "--channels=1", "--latency-msec=" + std::to_string(latency_ms)}),
        env, fds[1]);
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read_all(); });
  }
  ~monitor_recording() { stop(); }
  void stop() {
    if (pid_ > 0) end(pid_);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::vector<int16_t>& samples() const { return samples_; }
  // Waits (at most max_ms) for the recorder's first samples: on a busy
  // machine parec may take a second to connect, and what plays before
  // that is not recorded.
  bool wait_started(int max_ms) const {
    for (int waited = 0; waited < max_ms && read_count_.load() == 0; waited += 10) usleep(10000);
    return read_count_.load() != 0;
  }
  // The monotonic time at which sample 0 was played, as the recording's
  // one origin (what the mapping was before it followed the steps).
  int64_t origin_ns() const { return origin_ns_; }
  // The monotonic time at which sample 0 would have played, for samples
  // about `pos`: from the reads in the half second after it (or the last
  // ones, at the recording's end).
  int64_t origin_at(double pos) const {
    if (reads_.empty()) return origin_ns_;
    auto first = std::lower_bound(reads_.begin(), reads_.end(), pos,
                                  [](const read_mark& r, double p) { return r.count < p; });
    if (first == reads_.end()) --first;
    int64_t best = INT64_MAX;
    for (auto r = first; r != reads_.end() && r->count <= first->count + mapping_window_s * rate;
         ++r)
      best = std::min(best, r->t_ns - static_cast<int64_t>(r->count * 1e9 / rate));
    return best;
  }
  // The sample position heard at monotonic time t_ns.
  double position_at(int64_t t_ns) const {
    double pos = static_cast<double>(t_ns - origin_ns_) * rate / 1e9;
    for (int i = 0; i < 3; ++i) pos = static_cast<double>(t_ns - origin_at(pos)) * rate / 1e9;
    return pos;
  }
  // How far the piecewise origin moves over the recording (ms): the
  // monitor's steps.
  double origin_spread_ms() const {
    if (reads_.empty()) return 0;
    int64_t lo = INT64_MAX;
    int64_t hi = INT64_MIN;
    for (const auto& r : reads_) {
      const int64_t o = origin_at(static_cast<double>(r.count));
      lo = std::min(lo, o);
      hi = std::max(hi, o);
    }
    return static_cast<double>(hi - lo) / 1e6;
  }

 private:
  void read_all() {
    std::vector<char> buf(65536);
    std::string pending;
    for (;;) {
      const ssize_t n = read(fd_, buf.data(), buf.size());
      const int64_t t = now_ns();
      if (n <= 0) break;
      pending.append(buf.data(), static_cast<size_t>(n));
      const size_t whole = pending.size() / 2;
      for (size_t i = 0; i < whole; ++i) {
        int16_t v;
        std::memcpy(&v, pending.data() + 2 * i, 2);
        samples_.push_back(v);
      }
      pending.erase(0, whole * 2);
      read_count_.fetch_add(1);
      const int64_t o = t - static_cast<int64_t>(samples_.size() * 1e9 / rate);
      if (o < origin_ns_) origin_ns_ = o;
      reads_.push_back({static_cast<double>(samples_.size()), t});
    }
  }
  struct read_mark {
    double count;  // samples received up to this read
    int64_t t_ns;
  };
  std::vector<read_mark> reads_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::vector<int16_t> samples_;
  std::atomic<int> read_count_{0};
  int64_t origin_ns_ = INT64_MAX;
};

// One busy loop per core, as long as this object lives: another program's
// load (a build started from another terminal), all in one session of its
// own (see own_session), whose leader is a loop too. None when not busy
// (--idle).
class busy_machine {
 public:
  explicit busy_machine(bool busy) {
    if (!busy) return;
    cores_ = sysconf(_SC_NPROCESSORS_ONLN);
    leader_ = fork();
    if (leader_ == 0) {
      setsid();
      for (long i = 1; i < cores_; ++i)
        if (fork() == 0) break;
      volatile unsigned long x = 0;
      for (;;) x = x + 1;
    }
  }
  ~busy_machine() {
    if (leader_ <= 0) return;
    // The session's one group, the leader's.
    kill(-leader_, SIGKILL);
    waitpid(leader_, nullptr, 0);
  }
  size_t cores() const { return leader_ > 0 ? static_cast<size_t>(cores_) : 0; }

 private:
  long cores_ = 0;
  pid_t leader_ = -1;
};

// Sets each of `over` in env, replacing what env has of it.
void override_env(env_list& env, const env_list& over) {
  for (const auto& kv : over) {
    auto same =
        std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == kv.first; });
    if (same != env.end())
      same->second = kv.second;
    else
      env.push_back(kv);
  }
}

// Whether this process may have real-time scheduling (privileged, given
// an RLIMIT_RTPRIO, or CAP_SYS_NICE as a desktop's grant stands in for):
// asked of a child, which exits with the answer.
bool may_be_real_time() {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    sched_param param = {};
    param.sched_priority = 1;
    _exit(sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : 1);
  }
  const int status = wait_child(child);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool sounding(int16_t v) { return v > 300 || v < -300; }

// The first sounding sample.
size_t onset(const std::vector<int16_t>& x) {
  for (size_t i = 0; i < x.size(); ++i)
    if (sounding(x[i])) return i;
  return x.size();
}

struct tune_figures {
  bool heard = false;
  int dropouts = 0;
  double silence_ms = 0;
  int rests = 0;
  int rest_edges_within_1ms = 0;
  double worst_edge_ms = 0;
  double end_edge_ms = 0;
  // Where the first onset was heard against where the other onsets put it
  // (ms; positive: late, the recording's start lost).
  double start_lost_ms = 0;
};

// The shortest silence inside a tone that counts as a dropout: 1 ms. A
// square wave sits at plus or minus its level for each half-period and
// crosses zero only within its band-limited edges, a few samples; no pitch
// gives a silence of 1 ms.
constexpr size_t dropout_min_samples = 48;

// A recording against the score's own samples: silences of 1 ms or more
// where the score sounds, each edge of each rest against the score, and
// the first onset against the others (a lost start).
tune_figures compare_tune(const std::vector<int16_t>& score, const std::vector<int16_t>& heard) {
  tune_figures f;
  const size_t s0 = onset(score);
  const size_t h0 = onset(heard);
  if (h0 >= heard.size() || s0 >= score.size()) return f;
  f.heard = true;
  const std::vector<support::tone_segment> ss = support::tone_segments(score);
  // Lined up on the first onset heard, then on the median of all onsets: a
  // recording that lost its first milliseconds has its first onset late
  // against the others, which the median does not follow.
  std::vector<int16_t> aligned(heard.begin() + static_cast<long>(h0), heard.end());
  aligned.insert(aligned.begin(), s0, 0);
  const std::vector<support::tone_segment> hs = support::tone_segments(aligned);
  std::vector<double> heard_edges;
  for (const auto& t : hs) {
    heard_edges.push_back(t.start_sample);
    heard_edges.push_back(t.end_sample);
  }
  auto nearest = [&](double pos) {
    double best = 1e18;
    for (double e : heard_edges)
      if (std::fabs(e - pos) < std::fabs(best - pos)) best = e;
    return best;
  };
  std::vector<double> offsets;
  offsets.reserve(ss.size());
  for (const auto& t : ss) offsets.push_back(nearest(t.start_sample) - t.start_sample);
  const double offset = percentile(offsets, 50);
  f.start_lost_ms = -offset * 1000.0 / rate;
  // Dropouts: silent runs inside a tone of the score, away from its edges,
  // in the recording as the median onset places it.
  auto inside_tone = [&](double pos) {
    return std::any_of(ss.begin(), ss.end(), [pos](const support::tone_segment& t) {
      return pos > t.start_sample + 96 && pos < t.end_sample - 96;
    });
  };
  const long shift = std::lround(offset);
  size_t run = 0;
  for (size_t i = 0; i < score.size(); ++i) {
    const long h = static_cast<long>(i) + shift;
    // Before the first onset heard is the lost start, told of on its own.
    const bool silent = h >= static_cast<long>(s0) && (h >= static_cast<long>(aligned.size()) ||
                                                       !sounding(aligned[static_cast<size_t>(h)]));
    if (silent && inside_tone(static_cast<double>(i))) {
      ++run;
      continue;
    }
    if (run >= dropout_min_samples) {
      ++f.dropouts;
      f.silence_ms += run * 1000.0 / rate;
    }
    run = 0;
  }
  // Rest edges: each end and start of a rest of the score, matched to the
  // nearest boundary heard after the common offset.
  for (size_t i = 0; i + 1 < ss.size(); ++i) {
    if (ss[i + 1].start_sample - ss[i].end_sample < 48) continue;  // no rest
    ++f.rests;
    for (double edge : {ss[i].end_sample, ss[i + 1].start_sample}) {
      const double err_ms = std::fabs(nearest(edge + offset) - edge - offset) * 1000.0 / rate;
      f.worst_edge_ms = std::max(f.worst_edge_ms, err_ms);
      if (err_ms <= 1.0) ++f.rest_edges_within_1ms;
    }
  }
  if (!ss.empty())
    f.end_edge_ms = (nearest(ss.back().end_sample + offset) - ss.back().end_sample - offset) / 48.0;
  return f;
}

std::string describe(const tune_figures& f) {
  if (!f.heard) return "nothing heard";
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "%d dropouts of 1 ms or more (%.1f ms of silence); rest edges within 1 ms: %d of "
                "%d, worst %.3f ms; first onset %+.3f ms against the others%s; last tone's end "
                "%+.3f ms",
                f.dropouts, f.silence_ms, f.rest_edges_within_1ms, 2 * f.rests, f.worst_edge_ms,
                f.start_lost_ms, f.start_lost_ms > 1.0 ? " (start lost)" : "", f.end_edge_ms);
  return buf;
}

// The tune comparison on synthetic recordings whose faults are known,
// before any is trusted with a real one: a 1 ms gap inside a tone is a
// dropout, a square's longest half-period (20 Hz, 25 ms) is none, and a
// recording whose first 5 ms were lost (silence until then) says so.
void check_tune_comparison() {
  auto render = [](const std::vector<std::pair<double, unsigned>>& changes, size_t count) {
    auto synth = std::make_unique<tonarello::synth_state>();
    tonarello::synth_reset(*synth, 0.25f);
    for (const auto& c : changes)
      tonarello::synth_change(*synth, c.first,
                              c.second == 0 ? 0 : tonarello::speaker_divisor(c.second));
    std::vector<int16_t> out(count);
    tonarello::synth_render(*synth, out.data(), out.size());
    return out;
  };
  // 200 ms of silence, 20 Hz for 300 ms, a 50 ms rest, 110 Hz for 300 ms,
  // another rest, 440 Hz for 250 ms.
  const std::vector<int16_t> score =
      render({{9600, 20}, {24000, 0}, {26400, 110}, {40800, 0}, {43200, 440}, {55200, 0}}, 60000);
  struct fixture {
    const char* what;
    size_t cut_from;  // samples silenced: [cut_from, cut_from + cut_count)
    size_t cut_count;
    int dropouts;
    bool start_lost;
  };
  const fixture fixtures[] = {
      {"the score itself", 0, 0, 0, false},
      {"a 1 ms gap in the 20 Hz tone", 15000, 48, 1, false},
      {"a 1 ms gap in the 110 Hz tone", 33000, 48, 1, false},
      {"a 0.9 ms gap (a shorter one is no dropout)", 33000, 43, 0, false},
      {"the first 5 ms lost", 0, 9600 + 240, 0, true},
  };
  bool pass = true;
  std::string figures;
  for (const fixture& x : fixtures) {
    std::vector<int16_t> heard = score;
    std::fill_n(heard.begin() + static_cast<long>(x.cut_from), x.cut_count, int16_t{0});
    const tune_figures f = compare_tune(score, heard);
    const bool ok = f.heard && f.dropouts == x.dropouts &&
                    (f.start_lost_ms > 1.0) == x.start_lost &&
                    f.rest_edges_within_1ms == 2 * f.rests;
    pass = pass && ok;
    char buf[160];
    std::snprintf(buf, sizeof buf, "; %s: %d dropouts, first onset %+.2f ms%s", x.what, f.dropouts,
                  f.start_lost_ms, ok ? "" : " (WRONG)");
    figures += buf;
  }
  judge("the tune comparison on synthetic recordings", pass, figures.substr(2), "-");
}

// The recording as raw 16-bit samples, for a look afterwards (--keep).
void save_raw(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
}

std::vector<int16_t> read_file_wav(const std::string& path) {
  try {
    return support::read_wav(path);
  } catch (...) {
    return {};
  }
}

void tune_part(const std::string& bin, const sound_server& pulse, const env_list& driver,
               const std::string& dir, const char* tune, bool busy) {
  // The score: the tune under the virtual clock to a WAV.
  const std::string wav = dir + "/" + tune + ".wav";
  {
    const pid_t p = spawn({bin + "/" + tune},
                          {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "wav:" + wav}});
    wait_child(p);
  }
  const std::vector<int16_t> score = read_file_wav(wav);
  env_list ours = pulse.env();
  ours.push_back({"PULSE_SINK", "ours"});
  override_env(ours, driver);
  ours.push_back({"TONARELLO_AUDIO", "auto"});
  ours.push_back({"TONARELLO_CLOCK", "real"});
  const env_list& ref = pulse.env();
  run_result usage;
  run_result ref_usage;
  std::vector<int16_t> heard;
  std::vector<int16_t> ref_heard;
  size_t cores = 0;
  // The reference: the server's own player of a file.
  const bool pipewire = pulse.kind() == sink_server::pipewire;
  const std::string player_name = pipewire ? "pw-play" : "paplay";
  {
    monitor_recording rec_ours(pulse.env(), "ours", pulse.recorder_ms());
    monitor_recording rec_ref(pulse.env(), "ref", pulse.recorder_ms());
    busy_machine load(busy);
    cores = load.cores();
    usleep(300000);
    const int64_t ref_start_ns = now_ns();
    const pid_t player =
        spawn(pipewire ? std::vector<std::string>{"pw-play", "--target", "ref", wav}
                       : std::vector<std::string>{"paplay", "-d", "ref", wav},
              ref);
    usage = run_with_usage(bin + "/" + tune, ours);
    ref_usage = wait_usage(player, ref_start_ns);
    usleep(500000);
    rec_ours.stop();
    rec_ref.stop();
    heard = rec_ours.samples();
    ref_heard = rec_ref.samples();
  }
  save_raw(dir + "/" + tune + ".heard.raw", heard);
  save_raw(dir + "/" + tune + ".ref.raw", ref_heard);
  const tune_figures f = compare_tune(score, heard);
  const tune_figures r = compare_tune(score, ref_heard);
  const double cpu = 100.0 * (usage.cpu_user_s + usage.cpu_sys_s) / std::max(usage.wall_s, 1e-9);
  std::printf("  %s through the server, %zu busy loops: %.1f s, %.3f %% of a core\n", tune, cores,
              usage.wall_s, cpu);
  const double ref_cpu =
      100.0 * (ref_usage.cpu_user_s + ref_usage.cpu_sys_s) / std::max(ref_usage.wall_s, 1e-9);
  auto wakes_per_s = [](const run_result& u) {
    return static_cast<double>(u.voluntary_switches + u.involuntary_switches) /
           std::max(u.wall_s, 1e-9);
  };
  judge(std::string("a tune's CPU at most ") + player_name + "'s in the same run", cpu <= ref_cpu,
        fmt("%.3f %% of a core, %.0f wake-ups a second (ratio to the reference %.2f)", cpu,
            wakes_per_s(usage), cpu / std::max(ref_cpu, 1e-9)),
        player_name + fmt(" of the same WAV: %.3f %% of a core, %.0f wake-ups a second (%.1f s)",
                          ref_cpu, wakes_per_s(ref_usage), ref_usage.wall_s));
  judge("no dropout, every rest edge within 1 ms of the score",
        f.heard && f.dropouts == 0 && f.rest_edges_within_1ms == 2 * f.rests, describe(f),
        player_name + " of the virtual-clock WAV: " + describe(r));
  // Lined up on the other onsets, a recording that lost its first
  // milliseconds would pass the goal above with its first tone short.
  judge("the first onset within 1 ms of where the others put it",
        f.heard && std::fabs(f.start_lost_ms) <= 1.0, fmt("%+.3f ms", f.start_lost_ms),
        player_name + fmt(": %+.3f ms", r.start_lost_ms));
  // The pitches in order: what the untimed check in CI looks at.
  const auto ss = support::tone_segments(score);
  const auto hs = support::tone_segments(heard);
  size_t matched = 0;
  size_t pitched = 0;
  size_t j = 0;
  for (const auto& t : ss) {
    if (t.freq_hz <= 0) continue;
    ++pitched;
    while (j < hs.size() && std::fabs(hs[j].freq_hz - t.freq_hz) > 0.02 * t.freq_hz) ++j;
    if (j == hs.size()) break;
    ++matched;
  }
  judge("every pitch of the score heard, in order", matched == pitched,
        fmt("%.0f of %.0f", static_cast<double>(matched), static_cast<double>(pitched)), "-");
}

// The menu program alone in a directory: no opening tune, straight to its
// key prompt. Every audio module of the table goes with it (an optional one
// where the build made it), but for the PipeWire module when it is to be
// missing.
bool lone_menu(const std::string& bin, const std::string& dir, const std::string& module_rel,
               bool without_pipewire_module) {
  const std::string module_dir = dir + "/bin/" + module_rel;
  if (std::system(("mkdir -p '" + module_dir + "'").c_str()) != 0 ||
      !copy_program(bin + "/tonarela", dir + "/bin/tonarela"))
    return false;
  const std::string from = bin + "/" + module_rel + "/";
  return std::all_of(
      std::begin(tonarello::audio_modules), std::end(tonarello::audio_modules),
      [&](const tonarello::audio_module_row& row) {
        const std::string name = row.file;
        if (without_pipewire_module && row.kind == tonarello::audio_module_kind::pipewire)
          return true;
        return (row.optional && access((from + name).c_str(), F_OK) != 0) ||
               copy_program(from + name, module_dir + "/" + name);
      });
}

struct keys_figures {
  int keys = 0;
  int tones = 0;
  int dropouts = 0;
  std::vector<double> key_to_tone_ms;
  // The same with the recording's one origin.
  std::vector<double> key_to_tone_one_origin_ms;
  std::vector<double> break_error_ms;
  double origin_spread_ms = 0;
  // The first few silences that are no break: where (s) and how long (ms).
  std::vector<std::pair<double, double>> gaps;
};

// Tones heard against the keys' times: each key's tone is the first onset
// after it; the break before it is the silence that ends there.
keys_figures compare_keys(const std::vector<int64_t>& keys_ns, const monitor_recording& rec) {
  keys_figures f;
  f.keys = static_cast<int>(keys_ns.size());
  const auto segs = support::tone_segments(rec.samples());
  f.tones = static_cast<int>(segs.size());
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    const double gap_ms = (segs[i + 1].start_sample - segs[i].end_sample) / 48.0;
    if (gap_ms < 20 || gap_ms > 40) {  // a silence that is no 30 ms break
      ++f.dropouts;
      if (f.gaps.size() < 12) f.gaps.push_back({segs[i].end_sample / rate, gap_ms});
    }
  }
  size_t j = 0;
  for (int64_t k : keys_ns) {
    const double k_samples = rec.position_at(k);
    while (j < segs.size() && segs[j].start_sample < k_samples) ++j;
    if (j == segs.size()) break;
    f.key_to_tone_ms.push_back((segs[j].start_sample - k_samples) * 1000.0 / rate);
    f.key_to_tone_one_origin_ms.push_back(
        (segs[j].start_sample - static_cast<double>(k - rec.origin_ns()) * rate / 1e9) * 1000.0 /
        rate);
    if (j > 0)
      f.break_error_ms.push_back(
          std::fabs((segs[j].start_sample - segs[j - 1].end_sample) / 48.0 - 30.0));
  }
  f.origin_spread_ms = rec.origin_spread_ms();
  return f;
}

std::string describe(const keys_figures& f) {
  char buf[480];
  std::snprintf(buf, sizeof buf,
                "%d keys, %d tones, %d dropouts; 30 ms breaks: worst error %.3f ms, %d over 1 "
                "ms; key byte to tone: median %.1f ms, 95th %.1f ms (one origin: median %.1f "
                "ms; the monitor's origin moved %.2f ms)",
                f.keys, f.tones, f.dropouts, percentile(f.break_error_ms, 100),
                static_cast<int>(std::count_if(f.break_error_ms.begin(), f.break_error_ms.end(),
                                               [](double e) { return e > 1.0; })),
                percentile(f.key_to_tone_ms, 50), percentile(f.key_to_tone_ms, 95),
                percentile(f.key_to_tone_one_origin_ms, 50), f.origin_spread_ms);
  std::string out = buf;
  // Over a long session: does the tone come as soon at its end as at its
  // start?
  const size_t tenth = f.key_to_tone_ms.size() / 10;
  if (tenth >= 5) {
    const std::vector<double> first(f.key_to_tone_ms.begin(),
                                    f.key_to_tone_ms.begin() + static_cast<long>(tenth));
    const std::vector<double> last(f.key_to_tone_ms.end() - static_cast<long>(tenth),
                                   f.key_to_tone_ms.end());
    out +=
        fmt("; key byte to tone over the first and the last tenth of the keys: medians %.1f "
            "and %.1f ms",
            percentile(first, 50), percentile(last, 50));
  }
  for (const auto& g : f.gaps) out += fmt("; %.2f ms at %.2f s", g.second, g.first);
  return out;
}

// Play mode, with the menu program alone in dir/bin (lone_menu).
void keys_part(const sound_server& pulse, const env_list& driver, const std::string& dir,
               int key_count, int ref_latency_ms, bool busy) {
  const char* keys = "asdfjkl;qweruiop";
  env_list ours = pulse.env();
  ours.push_back({"PULSE_SINK", "ours"});
  override_env(ours, driver);
  ours.push_back({"TONARELLO_AUDIO", "auto"});
  ours.push_back({"TONARELLO_CLOCK", "real"});
  ours.push_back({"TONARELLO_TRACE", dir + "/keys.trace"});
  std::vector<int64_t> key_ns;
  std::vector<int64_t> ref_key_ns;
  thread_counters idle_before;
  thread_counters idle_after;
  int idle_threads = 0;
  keys_figures f;
  keys_figures r;
  int pipe_held_max_bytes = 0;
  {
    monitor_recording rec_ours(pulse.env(), "ours", pulse.recorder_ms());
    monitor_recording rec_ref(pulse.env(), "ref", pulse.recorder_ms());
    // The reference: a pacat stream of ref_latency_ms, fed as it takes its
    // samples; a key's tone starts 30 ms after the key, as ours does.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    // As real-time as ours may be: the reference runs at the priority our
    // audio thread asks for, where this user may have it.
    std::vector<std::string> pacat_args = {"pacat",
                                           "-d",
                                           "ref",
                                           "--raw",
                                           "--format=s16le",
                                           "--rate=48000",
                                           "--channels=1",
                                           "--latency-msec=" + std::to_string(ref_latency_ms)};
    if (may_be_real_time()) pacat_args.insert(pacat_args.begin(), {"chrt", "-f", "10"});
    const pid_t pacat = spawn(own_session(pacat_args), pulse.env(), -1, pipe_fds[0]);
    close(pipe_fds[0]);
    // No queue of the feeder's own: a pipe holds a page at the least
    // (4096 bytes, 42.7 ms of samples), so the feeder writes its next
    // 0.5 ms only once the pipe holds less than that, each sample as the
    // clock stands when it is written, as a client that renders on the
    // server's request does. The pipe then holds under 1 ms, and what it
    // held at the most is reported beside the reference's figures.
    fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    std::atomic<bool> feeding{true};
    std::mutex key_lock;
    std::vector<int64_t> pending_keys;
    std::thread feeder([&] {
      sched_param param = {};
      param.sched_priority = 10;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
      constexpr int chunk_samples = 24;
      constexpr int chunk_bytes = chunk_samples * 2;
      // The tone sounds from tone_from on, until the next key.
      int64_t tone_from = INT64_MAX;
      double phase = 0;
      while (feeding.load()) {
        int held = 0;
        if (ioctl(pipe_fds[1], FIONREAD, &held) != 0) break;
        if (held >= chunk_bytes) {
          struct timespec ts = {0, 100000};
          nanosleep(&ts, nullptr);
          continue;
        }
        const int64_t now = now_ns();
        {
          std::lock_guard<std::mutex> hold(key_lock);
          for (int64_t key : pending_keys) tone_from = key + 30000000;
          pending_keys.clear();
        }
        int16_t chunk[chunk_samples];
        for (int16_t& sample : chunk) {
          phase += 220.0 / rate;
          const int level = phase - std::floor(phase) < 0.5 ? 8000 : -8000;
          sample = static_cast<int16_t>(now >= tone_from ? level : 0);
        }
        if (write(pipe_fds[1], chunk, sizeof chunk) < 0) {
          if (errno != EAGAIN) break;
          continue;
        }
        pipe_held_max_bytes = std::max(pipe_held_max_bytes, held + chunk_bytes);
      }
    });
    busy_machine load(busy);
    usleep(300000);
    if (!rec_ours.wait_started(5000) || !rec_ref.wait_started(5000))
      std::printf("  a recorder did not start within 5 s\n");
    {
      testing_support::pty_session s(dir + "/bin/tonarela", ours);
      s.settle(200, 5000);
      s.send(" ");  // on to the menu
      s.settle(200, 5000);
      s.send("\r");  // the key chart and play mode
      s.settle(300, 5000);
      const int64_t start = now_ns();
      for (int i = 0; i < key_count; ++i) {
        const int64_t due = start + static_cast<int64_t>(i) * 1000000000 / 6;
        while (now_ns() < due) s.settle(1 << 30, static_cast<int>((due - now_ns()) / 1000000));
        const int64_t t = now_ns();
        s.send(std::string(1, keys[i % 16]));
        key_ns.push_back(t);
        {
          std::lock_guard<std::mutex> hold(key_lock);
          // The reference's silence starts with the key, as ours does.
          pending_keys.push_back(t);
        }
        ref_key_ns.push_back(t);
      }
      s.settle(1 << 30, 300);
      // Enter silences; then, waiting for a key with nothing sounding,
      // nothing should wake.
      s.send("\r");
      s.settle(1 << 30, 1500);
      const pid_t pid = s.program_pid();
      idle_before = sample_threads(pid);
      s.settle(1 << 30, 3000);
      idle_after = sample_threads(pid);
      idle_threads = idle_after.threads;
      s.send("\x1b");
      s.settle(200, 3000);
    }
    feeding.store(false);
    feeder.join();
    close(pipe_fds[1]);
    end(pacat);
    usleep(200000);
    rec_ours.stop();
    rec_ref.stop();
    f = compare_keys(key_ns, rec_ours);
    r = compare_keys(ref_key_ns, rec_ref);
  }
  // How soon the tone comes is judged against the reference below, not
  // against a figure of its own: through PipeWire, what a client waits for
  // is the graph's quantum, which the machine's load decides.
  judge("play mode: no dropout, every 30 ms break within 1 ms",
        f.dropouts == 0 && f.tones >= f.keys && percentile(f.break_error_ms, 100) <= 1.0,
        describe(f),
        "pacat --latency-msec=" + std::to_string(ref_latency_ms) + ", same keys: " + describe(r) +
            fmt("; its pipe held at most %.2f ms", pipe_held_max_bytes * 1000.0 / (2 * rate)));
  const double ours_ms = percentile(f.key_to_tone_ms, 50);
  const double ref_ms = percentile(r.key_to_tone_ms, 50);
  judge("key byte to tone at most the reference's + 2 ms (medians)", ours_ms <= ref_ms + 2,
        fmt("%.1f ms", ours_ms),
        fmt("pacat --latency-msec=%.0f: %.1f ms (ours - reference %+.1f ms)", ref_latency_ms,
            ref_ms, ours_ms - ref_ms));
  // What a client of the server reaches, as a figure of its own: the 30 ms
  // break, reading the key, and the server's shortest period.
  const bool pipewire = pulse.kind() == sink_server::pipewire;
  const double goal_ms = pipewire ? 37 : 32;
  judge(pipewire ? "key byte to tone at most 37 ms (median)"
                 : "key byte to tone at most 32 ms (median)",
        ours_ms <= goal_ms, fmt("%.1f ms", ours_ms),
        fmt("pacat --latency-msec=%.0f: %.1f ms", ref_latency_ms, ref_ms));
  const long wakes = (idle_after.voluntary_switches + idle_after.involuntary_switches) -
                     (idle_before.voluntary_switches + idle_before.involuntary_switches);
  judge("waiting for a key in silence wakes nothing (3 s)", wakes == 0,
        fmt("%.0f wake-ups, %.0f CPU ticks, %.0f threads", static_cast<double>(wakes),
            static_cast<double>(idle_after.cpu_ticks - idle_before.cpu_ticks), idle_threads),
        "-");
}

// The first tones after the device opens: bursts of three note keys 1/6 s
// apart, then Enter (play mode falls silent and the device is let go), 3 s
// between bursts and before the first. Each of a burst's first two tones
// should last its keys' spacing less the 30 ms break, as every later tone
// does; the third ends with Enter.
void bursts_part(const sound_server& pulse, const env_list& driver, const std::string& dir,
                 int bursts, bool busy) {
  if (bursts <= 0) return;
  env_list ours = pulse.env();
  ours.push_back({"PULSE_SINK", "ours"});
  override_env(ours, driver);
  ours.push_back({"TONARELLO_AUDIO", "auto"});
  ours.push_back({"TONARELLO_CLOCK", "real"});
  // Each burst: its three keys' times and Enter's.
  std::vector<std::array<int64_t, 4>> sent;
  std::vector<support::tone_segment> segs;
  std::vector<std::array<double, 4>> at;  // the same as positions in the recording
  {
    monitor_recording rec(pulse.env(), "ours", pulse.recorder_ms());
    busy_machine load(busy);
    usleep(300000);
    if (!rec.wait_started(5000)) std::printf("  the recorder did not start within 5 s\n");
    {
      testing_support::pty_session s(dir + "/bin/tonarela", ours);
      s.settle(200, 5000);
      s.send(" ");  // on to the menu
      s.settle(200, 5000);
      s.send("\r");  // the key chart and play mode
      s.settle(1 << 30, 3000);
      for (int b = 0; b < bursts; ++b) {
        std::array<int64_t, 4> times = {};
        const int64_t start = now_ns();
        for (int i = 0; i < 4; ++i) {
          const int64_t due = start + static_cast<int64_t>(i) * 1000000000 / 6;
          while (now_ns() < due) s.settle(1 << 30, static_cast<int>((due - now_ns()) / 1000000));
          times[static_cast<size_t>(i)] = now_ns();
          s.send(i < 3 ? std::string(1, "asd"[i]) : std::string("\r"));
        }
        sent.push_back(times);
        s.settle(1 << 30, 3000);
      }
      s.send("\x1b");
      s.settle(200, 3000);
    }
    usleep(200000);
    rec.stop();
    segs = support::tone_segments(rec.samples());
    for (const auto& times : sent) {
      std::array<double, 4> pos = {};
      for (size_t i = 0; i < 4; ++i) pos[i] = rec.position_at(times[i]);
      at.push_back(pos);
    }
  }
  std::string figures;
  double worst_ms = 0;
  int measured = 0;
  for (size_t b = 0; b < sent.size(); ++b) {
    // The burst's tones: those that start between its first key and its
    // Enter's tone-free end.
    size_t j = 0;
    while (j < segs.size() && segs[j].start_sample < at[b][0]) ++j;
    figures += fmt("; burst %.0f:", static_cast<double>(b + 1));
    if (j + 1 >= segs.size() || segs[j + 1].start_sample >= at[b][3]) {
      figures += " fewer than two tones";
      worst_ms = INFINITY;
      continue;
    }
    figures += fmt(" first tone %.1f ms after its key,", (segs[j].start_sample - at[b][0]) / 48.0);
    for (size_t i = 0; i < 2; ++i) {
      const double want_ms = static_cast<double>(sent[b][i + 1] - sent[b][i]) / 1e6 - 30.0;
      const double got_ms = segs[j + i].duration_ms();
      worst_ms = std::max(worst_ms, std::fabs(got_ms - want_ms));
      ++measured;
      figures += fmt(" %.1f ms (of %.1f)", got_ms, want_ms);
    }
  }
  judge("the first two tones after the device opens: spacing - 30 ms within 1 ms",
        measured == 2 * bursts && worst_ms <= 1.0, fmt("worst %.1f ms off", worst_ms) + figures,
        "the keys' spacing less the 30 ms break");
}

}  // namespace

void part_sink(const std::string& bin, const std::string& module_rel, bool quick,
               const sink_parts& parts) {
  const bool pipewire = parts.server == sink_server::pipewire;
  std::printf("\n== sink: through a private %s server's null sink, the programs through %s\n",
              pipewire ? "PipeWire (with pipewire-pulse and wireplumber)" : "PulseAudio",
              parts.pulse_only           ? "its PulseAudio service (no PipeWire socket shown)"
              : parts.sdl_driver.empty() ? "the programs' own choice of module"
                                         : ("SDL_AUDIODRIVER=" + parts.sdl_driver).c_str());
  rlimit rtprio = {};
  getrlimit(RLIMIT_RTPRIO, &rtprio);
  std::printf("  as uid %d, RLIMIT_RTPRIO %lld: %s\n", static_cast<int>(geteuid()),
              static_cast<long long>(rtprio.rlim_cur),
              may_be_real_time() ? "real-time scheduling may be asked for"
                                 : "no real-time scheduling (a normal user)");
  scratch_dir dir;
  sound_server pulse(dir.path(), parts.server, parts.recorder_ms);
  std::printf("  recorders at %d ms, %s\n", pulse.recorder_ms(),
              parts.idle ? "no busy loops (--idle)" : "one busy loop per core");
  if (!pulse.ready()) {
    // Nothing measured is no goal met.
    judge("the sound server started", false,
          std::string(
              pipewire ? "no PipeWire server (are pipewire, pipewire-pulse, wireplumber and dbus "
                         "installed?)"
                       : "no PulseAudio server (is pulseaudio installed?)"),
          "-");
    return;
  }
  env_list driver;
  if (!parts.sdl_driver.empty()) driver.push_back({"SDL_AUDIODRIVER", parts.sdl_driver});
  // The programs see no PipeWire server, only its PulseAudio service.
  if (parts.pulse_only) driver.push_back({"PIPEWIRE_RUNTIME_DIR", dir.path() + "/no-pipewire"});
  if (parts.tunes) check_tune_comparison();
  if (parts.tunes) tune_part(bin, pulse, driver, dir.path(), "exittune", !parts.idle);
  if (parts.tunes && !quick) tune_part(bin, pulse, driver, dir.path(), "opentune", !parts.idle);
  if (!parts.keys) return;
  if (!lone_menu(bin, dir.path(), module_rel, parts.without_pipewire_module)) {
    judge("play mode measured", false, "tonarela could not be copied", "-");
    return;
  }
  keys_part(pulse, driver, dir.path(),
            parts.key_count > 0 ? parts.key_count
            : quick             ? 60
                                : 200,
            parts.ref_latency_ms, !parts.idle);
  bursts_part(pulse, driver, dir.path(), parts.bursts, !parts.idle);
}

}  // namespace bench

// The benchmark of the speaker, the clock and the terminal output: every
// figure printed beside its baseline from the same run, and a verdict for
// each goal. Whole-run figures come from the real programs (a WAV under the
// virtual clock, real-time runs, a pseudo-terminal); per-call figures from
// Google Benchmark.
//
//   tonarello_bench [--quick] [--only=PART,...] [--server=pulseaudio|pipewire]
//                   [--sdl-driver=NAME] [--pulse-only] [--without-pipewire-module]
//                   [--idle] [--keys=N]
//                   [--ref-latency-ms=N] [--recorder-ms=N] [--bursts=N] [--bin=DIR] [--keep]
//                   [--benchmark_...]
//
// Parts: alias, timeline, drift, latency, cost, terminal, sink, micro
// (sink-tunes, sink-keys: the sink part's tunes or play mode alone). --quick leaves out the two
// long real-time runs (the closing tune's 94 s for the drift, the opening
// tune's 42 s for its CPU share) and, in the sink part, the opening tune and
// 140 of the 200 keys; --keep leaves the scratch directories (traces,
// recordings, strace logs) in /tmp. --server picks the sound server of the
// sink part (PulseAudio, or PipeWire with pipewire-pulse and wireplumber);
// --sdl-driver sets SDL_AUDIODRIVER for the programs there (pipewire: the
// sound library's own PipeWire driver instead of its default order, which
// tries PulseAudio first); --pulse-only shows the programs no PipeWire
// socket, so that under PipeWire they write to its PulseAudio service
// through their own PulseAudio module; --without-pipewire-module copies play
// mode's program without the PipeWire module. In the sink part, --idle runs no busy
// loops beside the measurement, --keys sets play mode's key count (200),
// --ref-latency-ms the latency its pacat reference asks for (10),
// --recorder-ms the recorders' (5 under PulseAudio, 40 under PipeWire), and
// --bursts the bursts of three keys after the device was let go (3). Every
// goal ends in the summary; the benchmark exits 1 when one is not met.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "reference_squares.h"
#include "render.h"
#include "runs.h"
#include "screen.h"
#include "sink.h"
#include "snapshot.h"
#include "sound/modules/audio_module.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/wav_file.h"
#include "synth.h"
#include "verdicts.h"

namespace {

using bench::env_list;
using bench::now_ns;

std::string program_dir = PROGRAM_DIR;
std::string replay_program = NCURSES_REPLAY;
const char* const first_paint_plain = FIRST_PAINT_PLAIN;
const char* const first_paint_sdl = FIRST_PAINT_SDL;
const char* const sdl_floor = SDL_FLOOR;
// The first synth_reset in a process builds the band-limited step's table;
// timed at the very start of the bench, before anything else has built it.
double first_synth_reset_ms = NAN;
const char* const strace_program = "/usr/bin/strace";

// The note keys in the order of the key chart, and the pitches they play.
const char* const note_keys = "asdfjkl;qweruiopzxcm,.12578[";
const unsigned note_key_hz[] = {123, 130, 146, 164, 174, 196, 220, 246, 261, 293,
                                329, 349, 392, 440, 493, 523, 116, 137, 154, 184,
                                207, 233, 276, 310, 369, 415, 466, 554};
constexpr int note_key_count = sizeof note_key_hz / sizeof note_key_hz[0];

// The closing tune's length, the sum of its waits.
constexpr double exittune_ms = 93800;

std::string program(const char* name) { return program_dir + "/" + name; }

// --- the verdicts ----------------------------------------------------------

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

void judge(const std::string& goal, bool pass, const std::string& figure,
           const std::string& baseline) {
  bench::record_verdict(bench::verdict{goal, figure, baseline, pass});
  std::printf("  GOAL %-44s %s: %s  (baseline: %s)\n", goal.c_str(), pass ? "PASS" : "FAIL",
              figure.c_str(), baseline.c_str());
}

void heading(const char* title) {
  std::printf("\n== %s ==\n", title);
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double max_of(const std::vector<double>& v) {
  return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

double mean_of(const std::vector<double>& v) {
  return v.empty() ? NAN : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

// --- the tunes under the virtual clock -------------------------------------

struct tune_run {
  bool ok = false;
  std::vector<bench::trace_line> trace;
  std::vector<int16_t> samples;
  std::string error;
};

// Runs a tune player with no terminal under the virtual clock, with its
// trace and, when wav is set, its recording.
tune_run run_virtual(const char* name, bool wav) {
  tune_run r;
  bench::scratch_dir dir;
  support::ProcessRequest req;
  req.path = program(name);
  req.environment = {{"TONARELLO_CLOCK", "virtual"},
                     {"TONARELLO_TRACE", dir.file("trace")},
                     {"TONARELLO_AUDIO", wav ? "wav:" + dir.file("tune.wav") : "none"}};
  const support::ProcessResult p = support::run_process(req);
  if (!p.exited || p.exit_status != 0) {
    r.error = support::describe(p);
    return r;
  }
  r.trace = bench::read_trace(dir.file("trace"));
  try {
    if (wav) r.samples = support::read_wav(dir.file("tune.wav"));
  } catch (const std::exception& e) {
    r.error = e.what();
    return r;
  }
  r.ok = true;
  return r;
}

// --- 1. aliases --------------------------------------------------------------

struct alias_row {
  unsigned hz = 0;
  double naive_db = 0;
  double polyblep_db = 0;
  double ours_db = 0;
};

// The three squares at one pitch, each started at the same fractional
// position and measured over the same 2^18 samples after a short lead-in.
alias_row measure_aliases(unsigned hz) {
  constexpr double start = 10.3;
  constexpr size_t skip = 100;
  constexpr size_t n = size_t{1} << 18;
  const double f = tonarello::speaker_freq_hz(hz);
  auto synth = std::make_unique<tonarello::synth_state>();
  tonarello::synth_reset(*synth, 0.25f);
  tonarello::synth_change(*synth, start, tonarello::speaker_divisor(hz));
  std::vector<int16_t> pcm(n + skip);
  tonarello::synth_render(*synth, pcm.data(), pcm.size());
  const std::vector<double> ours(pcm.begin() + skip, pcm.end());
  const double level = synth->peak_level;

  auto reference = [&](bench::reference_square::kind kind) {
    bench::reference_square square(kind, f, level, start, static_cast<int64_t>(skip));
    std::vector<int16_t> out(n);
    square.render(out.data(), out.size());
    return std::vector<double>(out.begin(), out.end());
  };
  alias_row row;
  row.hz = hz;
  row.ours_db = support::non_harmonic_db(ours, f);
  row.naive_db = support::non_harmonic_db(reference(bench::reference_square::kind::naive), f);
  row.polyblep_db = support::non_harmonic_db(reference(bench::reference_square::kind::polyblep), f);
  return row;
}

void part_alias() {
  heading("1. Aliases: non-harmonic power 20 Hz - 5 kHz relative to the fundamental");
  std::set<unsigned> score_hz;
  for (const char* tune : {"opentune", "exittune"}) {
    const tune_run run = run_virtual(tune, false);
    if (!run.ok) {
      std::printf("  %s did not run: %s\n", tune, run.error.c_str());
      continue;
    }
    for (const bench::trace_line& t : run.trace)
      if (t.call == "sound" && t.argument > 18) score_hz.insert(static_cast<unsigned>(t.argument));
  }
  std::vector<unsigned> pitches(note_key_hz, note_key_hz + note_key_count);
  const std::set<unsigned> key_hz(pitches.begin(), pitches.end());
  for (unsigned hz : score_hz)
    if (!key_hz.count(hz)) pitches.push_back(hz);
  std::printf(
      "  %d note-key pitches, %zu score pitches (%zu not on a key); 2^18 samples "
      "(5.46 s), 7-term Blackman-Harris\n",
      note_key_count, score_hz.size(), pitches.size() - note_key_count);

  std::vector<alias_row> rows(pitches.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (size_t i = next++; i < pitches.size(); i = next++) rows[i] = measure_aliases(pitches[i]);
    });
  for (std::thread& w : workers) w.join();

  std::printf("  %6s %10s %12s %10s %10s  %s\n", "hz", "sounds Hz", "naive dB", "polyBLEP dB",
              "ours dB", "source");
  for (size_t i = 0; i < rows.size(); ++i) {
    const alias_row& r = rows[i];
    const bool on_key = i < static_cast<size_t>(note_key_count);
    std::printf("  %6u %10.3f %12.1f %10.1f %10.1f  %s%s\n", r.hz, tonarello::speaker_freq_hz(r.hz),
                r.naive_db, r.polyblep_db, r.ours_db, on_key ? "key" : "score",
                on_key && score_hz.count(r.hz) ? "+score" : "");
  }
  auto worst_best = [&](double alias_row::*field, const char* name) {
    auto worst = std::max_element(
        rows.begin(), rows.end(),
        [&](const alias_row& a, const alias_row& b) { return a.*field < b.*field; });
    auto best = std::min_element(
        rows.begin(), rows.end(),
        [&](const alias_row& a, const alias_row& b) { return a.*field < b.*field; });
    std::printf("  %-9s worst %7.1f dB (%u Hz)   best %7.1f dB (%u Hz)\n", name, (*worst).*field,
                worst->hz, (*best).*field, best->hz);
    return std::make_pair(*worst, *best);
  };
  const auto naive = worst_best(&alias_row::naive_db, "naive");
  const auto blep = worst_best(&alias_row::polyblep_db, "polyBLEP");
  const auto ours = worst_best(&alias_row::ours_db, "ours");
  judge("aliases <= -90 dB at every pitch (worst)", ours.first.ours_db <= -90.0,
        format("ours worst %.1f dB at %u Hz, best %.1f dB", ours.first.ours_db, ours.first.hz,
               ours.second.ours_db),
        format("naive worst %.1f / best %.1f dB, polyBLEP worst %.1f / best %.1f dB",
               naive.first.naive_db, naive.second.naive_db, blep.first.polyblep_db,
               blep.second.polyblep_db));
}

// --- 2. the timeline of a recording --------------------------------------------

// One pitch between two calls that change the speaker.
struct stretch {
  double start_ms = 0;
  double end_ms = 0;
  unsigned hz = 0;
  bool from_silence = false;
  bool to_silence = false;
};

// What the trace asks the speaker to sound: a sound at the divisor already
// sounding changes nothing, nor does one of 18 Hz and below.
std::vector<stretch> stretches_of(const std::vector<bench::trace_line>& trace) {
  std::vector<stretch> out;
  unsigned divisor = 0;
  for (const bench::trace_line& t : trace) {
    if (t.call == "sound" && t.argument > 18) {
      const unsigned d = tonarello::pit_clock_hz / static_cast<unsigned>(t.argument);
      if (d == divisor) continue;
      if (divisor != 0) out.back().end_ms = t.time_ms;
      out.push_back(
          stretch{t.time_ms, t.time_ms, static_cast<unsigned>(t.argument), divisor == 0, false});
      divisor = d;
    } else if (t.call == "nosound" && divisor != 0) {
      out.back().end_ms = t.time_ms;
      out.back().to_silence = true;
      divisor = 0;
    }
  }
  return out;
}

double timeline_block_worst = 0;

void part_timeline() {
  heading("2. Timeline: tone boundaries of a virtual-clock WAV against round(t x 48000)");
  double worst_all = 0;
  double worst_but_first = 0;
  bool all_matched = true;
  for (const char* tune : {"opentune", "exittune"}) {
    const tune_run run = run_virtual(tune, true);
    if (!run.ok) {
      std::printf("  %s: %s\n", tune, run.error.c_str());
      all_matched = false;
      continue;
    }
    const std::vector<stretch> want = stretches_of(run.trace);
    const std::vector<support::tone_segment> heard = support::tone_segments(run.samples);
    if (want.size() != heard.size()) {
      std::printf("  %s: %zu stretches in the trace, %zu heard in the WAV: cannot pair them\n",
                  tune, want.size(), heard.size());
      all_matched = false;
      continue;
    }
    double worst_start = 0;
    double worst_stop = 0;
    double worst_change = 0;
    double first_error = 0;
    size_t starts = 0;
    size_t stops = 0;
    size_t changes = 0;
    // The baseline: each change moved to the start of the 256-frame device
    // block it falls in, as a player that applies changes per callback does.
    double block_worst = 0;
    double block_sum = 0;
    size_t block_count = 0;
    auto block_error = [&](double ms) {
      const double n = std::round(ms * support::wav_rate_hz / 1000);
      const double e = n - 256 * std::floor(n / 256);
      block_worst = std::max(block_worst, e);
      block_sum += e;
      ++block_count;
    };
    for (size_t i = 0; i < want.size(); ++i) {
      const double start_error =
          heard[i].start_sample - std::round(want[i].start_ms * support::wav_rate_hz / 1000);
      const double end_error =
          heard[i].end_sample - std::round(want[i].end_ms * support::wav_rate_hz / 1000);
      if (i == 0) first_error = start_error;
      block_error(want[i].start_ms);
      if (want[i].to_silence) block_error(want[i].end_ms);
      if (want[i].from_silence) {
        ++starts;
        if (i > 0) worst_start = std::max(worst_start, std::abs(start_error));
      } else {
        ++changes;
        worst_change = std::max(worst_change, std::abs(start_error));
      }
      if (want[i].to_silence) {
        ++stops;
        worst_stop = std::max(worst_stop, std::abs(end_error));
      }
    }
    std::printf("  %s: %zu samples (%.1f s); %zu starts, %zu stops, %zu pitch changes\n", tune,
                run.samples.size(), run.samples.size() / support::wav_rate_hz, starts, stops,
                changes);
    std::printf(
        "    worst error in samples: start %.3f, stop %.3f, pitch change %.3f; the first "
        "tone (asked for at %.0f ms) starts %+.3f samples off\n",
        worst_start, worst_stop, worst_change, want.front().start_ms, first_error);
    std::printf(
        "    baseline, changes rounded to 256-frame blocks: worst %.0f samples, mean %.1f\n",
        block_worst, block_sum / static_cast<double>(block_count));
    timeline_block_worst = std::max(timeline_block_worst, block_worst);
    const double worst = std::max({worst_start, worst_stop, worst_change});
    worst_but_first = std::max(worst_but_first, worst);
    worst_all = std::max({worst_all, worst, std::abs(first_error)});
  }
  judge("boundaries within 1 sample (all)", all_matched && worst_all <= 1.0,
        format("worst %.3f samples", worst_all),
        format("changes rounded to 256-frame blocks: worst %.0f samples", timeline_block_worst));
  std::printf("  (worst %.3f samples leaving out each tune's first edge)\n", worst_but_first);
}

// --- 3. drift ---------------------------------------------------------------

struct drift_figures {
  size_t calls = 0;
  double max_error_ms = 0;
  double mean_error_ms = 0;
  double p99_error_ms = 0;
  size_t over_1ms = 0;
  size_t worst_call = 0;
  double end_error_ms = 0;
};

// Each call against the first call's time plus the waits before it.
drift_figures drift_of(const std::vector<double>& call_ms, const std::vector<double>& wait_ms,
                       double end_ms) {
  drift_figures d;
  d.calls = call_ms.size();
  double ideal = call_ms.empty() ? 0 : call_ms.front();
  double sum = 0;
  std::vector<double> errors;
  for (size_t i = 0; i < call_ms.size(); ++i) {
    const double error = std::abs(call_ms[i] - ideal);
    if (error > d.max_error_ms) {
      d.max_error_ms = error;
      d.worst_call = i;
    }
    if (error > 1.0) ++d.over_1ms;
    errors.push_back(error);
    sum += error;
    ideal += wait_ms[i];
  }
  d.mean_error_ms = call_ms.empty() ? 0 : sum / static_cast<double>(call_ms.size());
  std::sort(errors.begin(), errors.end());
  if (!errors.empty()) d.p99_error_ms = errors[errors.size() * 99 / 100];
  d.end_error_ms = end_ms - ideal;
  return d;
}

void part_drift() {
  heading("3. Drift: the closing tune in real time (94 s) beside a sleep-per-wait loop");
  const tune_run plan = run_virtual("exittune", false);
  if (!plan.ok) {
    std::printf("  exittune did not run: %s\n", plan.error.c_str());
    judge("every call within 1 ms of its ideal time", false, "not measured", "-");
    return;
  }
  // The waits in the order the tune makes them; a call that is not a wait
  // takes none.
  std::vector<unsigned> waits;
  for (const bench::trace_line& t : plan.trace)
    waits.push_back(t.call == "delay" ? static_cast<unsigned>(t.argument) : 0);

  // The naive loop: one plain sleep per wait, each from the moment the
  // previous one returned.
  std::vector<double> naive_calls;
  double naive_end = 0;
  std::thread naive([&] {
    const int64_t t0 = now_ns();
    naive_calls.reserve(waits.size());
    for (unsigned w : waits) {
      naive_calls.push_back(static_cast<double>(now_ns() - t0) / 1e6);
      if (w) std::this_thread::sleep_for(std::chrono::milliseconds(w));
    }
    naive_end = static_cast<double>(now_ns() - t0) / 1e6;
  });

  // The floor: the same waits chained from one deadline to the next, each an
  // absolute clock_nanosleep, whose timer is not widened the way a poll
  // timeout is (by 0.1 % of its length).
  std::vector<double> exact_calls;
  double exact_end = 0;
  std::thread exact([&] {
    const int64_t t0 = now_ns();
    int64_t deadline = t0;
    exact_calls.reserve(waits.size());
    for (unsigned w : waits) {
      exact_calls.push_back(static_cast<double>(now_ns() - t0) / 1e6);
      if (!w) continue;
      deadline += int64_t{w} * 1000000;
      struct timespec ts = {static_cast<time_t>(deadline / 1000000000),
                            static_cast<long>(deadline % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
      }
    }
    exact_end = static_cast<double>(now_ns() - t0) / 1e6;
  });

  bench::scratch_dir dir;
  const bench::run_result run =
      bench::run_with_usage(program("exittune"), {{"TONARELLO_CLOCK", "real"},
                                                  {"TONARELLO_AUDIO", "none"},
                                                  {"TONARELLO_TRACE", dir.file("trace")}});
  naive.join();
  exact.join();
  const std::vector<bench::trace_line> trace = bench::read_trace(dir.file("trace"));
  std::vector<double> calls;
  std::vector<double> trace_waits;
  for (const bench::trace_line& t : trace) {
    calls.push_back(t.time_ms);
    trace_waits.push_back(t.call == "delay" ? static_cast<double>(t.argument) : 0.0);
  }
  if (!run.started || trace.size() != waits.size() || calls.empty()) {
    std::printf("  the real-time run traced %zu calls, the virtual one %zu\n", trace.size(),
                waits.size());
    judge("every call within 1 ms of its ideal time", false, "not measured", "-");
    return;
  }
  // The tune ends with its last call, a nosound after the last wait.
  const drift_figures ours = drift_of(calls, trace_waits, calls.back());
  std::vector<double> naive_waits(waits.begin(), waits.end());
  const drift_figures base = drift_of(naive_calls, naive_waits, naive_end);
  const drift_figures floor = drift_of(exact_calls, naive_waits, exact_end);
  std::printf("  %zu calls; ours: first call at %.3f ms, last at %.3f ms; run took %.3f s\n",
              ours.calls, calls.front(), calls.back(), run.wall_s);
  std::printf("  %-26s %12s %12s %12s %10s %14s\n", "", "max error", "99th pct", "mean error",
              "over 1 ms", "end vs 93800");
  for (const auto& row : {std::make_pair("ours (chained deadlines)", &ours),
                          std::make_pair("naive sleep_for per wait", &base),
                          std::make_pair("chained clock_nanosleep", &floor)})
    std::printf("  %-26s %9.3f ms %9.3f ms %9.3f ms %10zu %+11.3f ms\n", row.first,
                row.second->max_error_ms, row.second->p99_error_ms, row.second->mean_error_ms,
                row.second->over_1ms, row.second->end_error_ms);
  const bench::trace_line& worst = trace[ours.worst_call];
  std::printf("  ours' worst: call %zu, %s at %.3f ms\n", ours.worst_call, worst.call.c_str(),
              worst.time_ms);
  judge("every call within 1 ms of its ideal time", ours.max_error_ms <= 1.0,
        format("max %.3f ms, %zu of %zu calls over 1 ms, mean %.3f ms", ours.max_error_ms,
               ours.over_1ms, ours.calls, ours.mean_error_ms),
        format("naive max %.3f ms, mean %.3f ms; chained clock_nanosleep max %.3f ms, %zu over "
               "1 ms, mean %.3f ms",
               base.max_error_ms, base.mean_error_ms, floor.max_error_ms, floor.over_1ms,
               floor.mean_error_ms));
  judge("end within 1 ms of 93,800 ms", std::abs(ours.end_error_ms) <= 1.0,
        format("%+.3f ms", ours.end_error_ms),
        format("naive %+.3f ms, chained clock_nanosleep %+.3f ms", base.end_error_ms,
               floor.end_error_ms));
}

// --- pseudo-terminal helpers ----------------------------------------------------

// Pumps the terminal for a fixed time.
void pump_for(testing_support::pty_session& s, int ms) { s.settle(1 << 30, ms); }

// The time from fork to the first output and to the welcome panel's text,
// read straight from the pty master so that each read has its own time.
struct first_paint {
  double first_byte_ms = -1;
  double welcome_ms = -1;
};

first_paint time_welcome(const std::string& path, const env_list& env) {
  first_paint r;
  const int64_t t0 = now_ns();
  // Ending, the session kills the program and the opening tune's player.
  testing_support::pty_session session(path, env);
  const int master = session.master_fd();
  std::string out;
  while (now_ns() - t0 < 3000000000LL && r.welcome_ms < 0) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(master, buf, sizeof buf);
    const int64_t t = now_ns();
    if (n <= 0) break;
    if (r.first_byte_ms < 0) r.first_byte_ms = static_cast<double>(t - t0) / 1e6;
    out.append(buf, static_cast<size_t>(n));
    if (out.find("THANK YOU") != std::string::npos)
      r.welcome_ms = static_cast<double>(t - t0) / 1e6;
  }
  return r;
}

// tonarela alone in a directory of its own: it finds no opening tune to
// start, so it goes straight from the welcome panel to its key prompt
// instead of playing 42 s first.
// Its audio module goes with it, at the same place relative to the program,
// so that a copy can still sound.
struct lone_menu {
  bench::scratch_dir dir;
  bool ok = false;
  lone_menu() {
    const std::string module_dir = dir.file("bin/" AUDIO_MODULE_RELDIR);
    const std::string sdl_module = tonarello::audio_module_file(tonarello::audio_module_kind::sdl);
    ok = mkdir(dir.file("bin").c_str(), 0755) == 0 &&
         std::system(("mkdir -p '" + module_dir + "'").c_str()) == 0 &&
         bench::copy_program(program("tonarela"), path()) &&
         bench::copy_program(program_dir + "/" AUDIO_MODULE_RELDIR "/" + sdl_module,
                             module_dir + "/" + sdl_module);
  }
  std::string path() const { return dir.file("bin/tonarela"); }
};

// --- 4. latency -------------------------------------------------------------

void part_latency() {
  heading("4. Latency: note key byte to its sound call; start to the welcome panel");
  // The first paint, with and without an audio device being opened, and
  // the floor under it: a program that only writes, plain and with SDL2
  // loaded.
  auto starts = [](const std::string& path, const env_list& env, double& first_byte) {
    std::vector<double> first_bytes;
    std::vector<double> welcomes;
    for (int i = 0; i < 10; ++i) {
      const first_paint p = time_welcome(path, env);
      if (p.welcome_ms >= 0) welcomes.push_back(p.welcome_ms);
      if (p.first_byte_ms >= 0) first_bytes.push_back(p.first_byte_ms);
    }
    first_byte = median(first_bytes);
    return welcomes;
  };
  double byte_ms = 0;
  const std::vector<double> plain = starts(first_paint_plain, {}, byte_ms);
  const std::vector<double> sdl = starts(first_paint_sdl, {}, byte_ms);
  std::printf(
      "  floor: a program that only writes the panel's words: median %.3f ms; the same "
      "linked to SDL2: %.3f ms\n",
      median(plain), median(sdl));
  std::printf("  the first synth_reset in a process (builds the step table): %.3f ms\n",
              first_synth_reset_ms);
  for (int with_device = 0; with_device <= 1; ++with_device) {
    env_list env = {{"TONARELLO_CLOCK", "real"}};
    if (with_device) {
      env.push_back({"TONARELLO_AUDIO", "auto"});
      env.push_back({"SDL_AUDIODRIVER", "dummy"});
    } else {
      env.push_back({"TONARELLO_AUDIO", "none"});
    }
    const std::vector<double> welcomes = starts(program("tonarela"), env, byte_ms);
    std::printf(
        "  welcome panel, %s, 10 starts: first byte median %.3f ms; panel median %.3f "
        "ms, max %.3f ms\n",
        with_device ? "TONARELLO_AUDIO=auto (SDL dummy driver)" : "TONARELLO_AUDIO=none", byte_ms,
        median(welcomes), max_of(welcomes));
    judge(with_device ? "welcome painted <= 10 ms (device opening)"
                      : "welcome painted <= 10 ms (no device)",
          welcomes.size() == 10 && median(welcomes) <= 10.0,
          format("median %.3f ms, max %.3f ms", median(welcomes), max_of(welcomes)),
          format("a plain program's first write %.3f ms, linked to SDL2 %.3f ms", median(plain),
                 median(sdl)));
  }

  lone_menu menu;
  if (!menu.ok) {
    judge("key -> sound call <= 30 + 2 ms (median)", false, "not measured",
          "tonarela could not be copied");
    return;
  }
  bench::scratch_dir dir;
  const std::string trace = dir.file("trace");
  int64_t first_output_ns = -1;
  std::vector<int64_t> key_ns;
  {
    testing_support::pty_session s(
        menu.path(),
        {{"TONARELLO_CLOCK", "real"}, {"TONARELLO_AUDIO", "none"}, {"TONARELLO_TRACE", trace}});
    // The trace counts from the moment the program set up its console, just
    // before its first write: the first output to arrive bounds it from above.
    while (first_output_ns < 0) {
      struct pollfd p = {s.master_fd(), POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      first_output_ns = now_ns();
    }
    s.settle(100, 5000);
    s.send(" ");  // on to the menu
    s.settle(100, 5000);
    s.send("\r");  // the key chart and play mode
    s.settle(100, 5000);
    for (int i = 0; i < 100; ++i) {
      // Each key once the last one's 140 ms are over.
      const std::string key(1, note_keys[i % note_key_count]);
      key_ns.push_back(now_ns());
      s.send(key);
      pump_for(s, 250);
    }
    s.send("\x1b");
    s.settle(100, 3000);
  }
  // Per key: nosound, delay 30, sound, delay 110.
  const std::vector<bench::trace_line> lines = bench::read_trace(trace);
  std::vector<double> key_to_nosound;
  std::vector<double> nosound_to_sound;
  std::vector<double> total_minus_30;
  double last_nosound_ms = -1;
  size_t key = 0;
  bool pitches_right = true;
  for (const bench::trace_line& t : lines) {
    if (t.call == "nosound") last_nosound_ms = t.time_ms;
    if (t.call != "sound" || key >= key_ns.size() || last_nosound_ms < 0) continue;
    if (t.argument != static_cast<long>(note_key_hz[key % note_key_count])) pitches_right = false;
    const double nosound_ms =
        static_cast<double>(first_output_ns - key_ns[key]) / 1e6 + last_nosound_ms;
    key_to_nosound.push_back(nosound_ms);
    nosound_to_sound.push_back(t.time_ms - last_nosound_ms);
    total_minus_30.push_back(nosound_ms + (t.time_ms - last_nosound_ms) - 30.0);
    last_nosound_ms = -1;
    ++key;
  }
  std::printf("  %zu of 100 keys traced%s\n", key_to_nosound.size(),
              pitches_right ? ", each at its key's pitch" : ", SOME AT THE WRONG PITCH");
  std::printf("  key byte -> nosound call (upper bound): median %.3f ms, max %.3f ms\n",
              median(key_to_nosound), max_of(key_to_nosound));
  std::printf("  nosound -> sound call (30 ms wait):     median %.3f ms, max %.3f ms\n",
              median(nosound_to_sound), max_of(nosound_to_sound));
  std::printf(
      "  (sound call - key byte) - 30 ms:        median %.3f ms, max %.3f ms, mean %.3f "
      "ms\n",
      median(total_minus_30), max_of(total_minus_30), mean_of(total_minus_30));
  std::printf(
      "  device buffer: 256 frames = %.2f ms; a change is placed 2 x 256 + 24 + 48 = 584 "
      "samples = %.2f ms after its call (console/posix/sound/modules/audio_sdl.cpp)\n",
      256 * 1000.0 / 48000, 584 * 1000.0 / 48000);
  judge("key -> sound call <= 30 + 2 ms (median)",
        key_to_nosound.size() == 100 && pitches_right && median(total_minus_30) <= 2.0,
        format("median %+.3f ms, max %+.3f ms over 30 ms", median(total_minus_30),
               max_of(total_minus_30)),
        "30 ms of silence the key asks for");
}

// --- 5. cost ------------------------------------------------------------------

void part_cost(bool real_time_runs) {
  heading("5. Cost: CPU of a tune in real time, wake-ups while idle, WAV render speed");
  if (real_time_runs) {
    // All at once: each process's own CPU time hardly depends on the others,
    // and they take 42 s together. Beside the tune with and without audio,
    // SDL's audio thread alone with a silent callback, at the console's
    // buffer size and at twice it.
    const env_list dummy = {{"SDL_AUDIODRIVER", "dummy"}};
    bench::run_result with_device;
    bench::run_result without;
    bench::run_result floor_256;
    bench::run_result floor_512;
    std::vector<std::thread> others;
    others.emplace_back([&] {
      without = bench::run_with_usage(program("opentune"),
                                      {{"TONARELLO_CLOCK", "real"}, {"TONARELLO_AUDIO", "none"}});
    });
    others.emplace_back([&] {
      floor_256 = bench::run_with_usage(sdl_floor, dummy, {"256", "42"});
    });
    others.emplace_back([&] {
      floor_512 = bench::run_with_usage(sdl_floor, dummy, {"512", "42"});
    });
    with_device = bench::run_with_usage(
        program("opentune"),
        {{"TONARELLO_CLOCK", "real"}, {"TONARELLO_AUDIO", "auto"}, {"SDL_AUDIODRIVER", "dummy"}});
    for (std::thread& t : others) t.join();
    auto share = [](const bench::run_result& r) {
      return r.wall_s > 0 ? 100.0 * (r.cpu_user_s + r.cpu_sys_s) / r.wall_s : NAN;
    };
    auto show = [&](const char* what, const bench::run_result& r) {
      std::printf("  %-44s %7.3f s, user %.3f s + sys %.3f s = %.3f %% of a core; %ld wake-ups\n",
                  what, r.wall_s, r.cpu_user_s, r.cpu_sys_s, share(r), r.voluntary_switches);
    };
    show("opentune, audio through SDL (dummy driver):", with_device);
    show("opentune, TONARELLO_AUDIO=none:", without);
    show("SDL alone, silent callback, 256 frames:", floor_256);
    show("SDL alone, silent callback, 512 frames:", floor_512);
    judge("a tune in real time <= 0.3 % of a core", share(with_device) <= 0.3,
          format("%.3f %% with the audio device", share(with_device)),
          format("%.3f %% with no audio; SDL's thread alone %.3f %% at 256 frames, %.3f %% at 512",
                 share(without), share(floor_256), share(floor_512)));
  } else {
    std::printf("  (--quick: the opening tune's 42 s CPU run left out)\n");
  }

  // Wake-ups: the menu program in play mode, first holding a tone (the
  // device's callback runs), then silent with nothing typed.
  lone_menu menu;
  if (!menu.ok) {
    judge("no wake-ups waiting for a key in silence", false, "not measured",
          "tonarela could not be copied");
  } else {
    testing_support::pty_session s(
        menu.path(),
        {{"TONARELLO_CLOCK", "real"}, {"TONARELLO_AUDIO", "auto"}, {"SDL_AUDIODRIVER", "dummy"}});
    s.settle(100, 5000);
    s.send(" ");
    s.settle(100, 5000);
    s.send("\r");
    s.settle(100, 5000);
    s.send("a");  // a tone that goes on until the next key
    pump_for(s, 1000);
    const bench::thread_counters a = bench::sample_threads(s.pid());
    pump_for(s, 5000);
    const bench::thread_counters b = bench::sample_threads(s.pid());
    s.send("\r");  // silence; the device is let go after 500 ms
    pump_for(s, 1500);
    const bench::thread_counters c = bench::sample_threads(s.pid());
    pump_for(s, 5000);
    const bench::thread_counters d = bench::sample_threads(s.pid());
    const long sounding = (b.voluntary_switches + b.involuntary_switches) -
                          (a.voluntary_switches + a.involuntary_switches);
    const long idle = (d.voluntary_switches + d.involuntary_switches) -
                      (c.voluntary_switches + c.involuntary_switches);
    std::printf(
        "  waiting for a key, tone sounding: %ld wake-ups, %ld CPU ticks in 5 s (%d -> %d "
        "threads)\n",
        sounding, b.cpu_ticks - a.cpu_ticks, a.threads, b.threads);
    std::printf(
        "  waiting for a key, silent:        %ld wake-ups, %ld CPU ticks in 5 s (%d -> %d "
        "threads)\n",
        idle, d.cpu_ticks - c.cpu_ticks, c.threads, d.threads);
    judge("no wake-ups waiting for a key in silence",
          idle == 0 && d.cpu_ticks == c.cpu_ticks && c.threads == d.threads,
          format("%ld wake-ups, %ld ticks in 5 s", idle, d.cpu_ticks - c.cpu_ticks),
          format("%ld wake-ups, %ld ticks in 5 s with a tone sounding", sounding,
                 b.cpu_ticks - a.cpu_ticks));
  }

  // Render speed: the closing tune into a WAV under the virtual clock.
  {
    std::vector<double> wav_s;
    std::vector<double> none_s;
    bench::scratch_dir dir;
    for (int i = 0; i < 7; ++i) {
      const bench::run_result w = bench::run_with_usage(
          program("exittune"),
          {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "wav:" + dir.file("tune.wav")}});
      const bench::run_result n = bench::run_with_usage(
          program("exittune"), {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}});
      if (w.started) wav_s.push_back(w.wall_s);
      if (n.started) none_s.push_back(n.wall_s);
    }
    const double speed = exittune_ms / 1000 / median(wav_s);
    std::printf(
        "  exittune to a WAV, virtual clock, 7 runs: median %.2f ms wall = %.0fx real "
        "time; without the WAV %.2f ms\n",
        median(wav_s) * 1000, speed, median(none_s) * 1000);
    judge("WAV renders >= 1000x real time", speed >= 1000,
          format("%.0fx (%.2f ms for 93.8 s)", speed, median(wav_s) * 1000),
          format("real time 93.8 s; the same run with no WAV %.2f ms", median(none_s) * 1000));
  }
}

// --- 6. terminal output -----------------------------------------------------------

bench::snapshot take_snapshot(const testing_support::pty_session& s) {
  bench::snapshot shot;
  for (int r = 0; r < bench::snapshot_rows; ++r) {
    for (int c = 0; c < bench::snapshot_cols; ++c) {
      const testing_support::shown_cell cell = s.cell(c + 1, r + 1);
      const bool ascii = cell.ch.size() == 1 && cell.ch[0] >= 0x20 && cell.ch[0] < 0x7F;
      shot.chars[r] += ascii ? cell.ch[0] : '?';
      shot.fg[r] += bench::colour_digit(cell.fg);
      shot.bg[r] += bench::colour_digit(cell.bg);
    }
  }
  shot.cursor_row = s.cursor_row();
  shot.cursor_col = s.cursor_col();
  return shot;
}

// The recorded session: welcome (over the opening tune), menu, every sheet
// with its play prompt and back, 300 note keys in play mode, the exit screen
// (over the closing tune). The screen after each step is kept.
bool drive_session(testing_support::pty_session& s, std::vector<bench::snapshot>* shots) {
  // An Esc is only taken as a key once nothing follows it for 50 ms.
  constexpr int quiet_ms = 20;
  constexpr int esc_quiet_ms = 150;
  bool ok = true;
  auto step = [&](const char* keys, int quiet) {
    if (keys) s.send(keys);
    ok = s.settle(quiet, 20000) && ok;
    if (shots) shots->push_back(take_snapshot(s));
  };
  step(nullptr, 150);
  step(" ", quiet_ms);
  for (const char* sheet : {"\r", "1", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    step(sheet, quiet_ms);
    if (sheet[0] == '\r')
      for (int i = 0; i < 300; ++i)
        step(std::string(1, note_keys[i % note_key_count]).c_str(), quiet_ms);
    step("\x1b", esc_quiet_ms);
  }
  s.send("\x1b");
  ok = s.wait_exit(20000) && ok;
  if (shots) shots->push_back(take_snapshot(s));
  return ok;
}

struct output_figures {
  size_t pty_bytes = 0;
  bench::write_count writes;
  bool ok = false;
};

const env_list session_env = {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}};

std::vector<std::string> strace_args(const std::string& log, const std::vector<std::string>& cmd) {
  std::vector<std::string> args = {"-f", "-qq", "-xx", "-s", "1048576", "-e", "trace=write,writev",
                                   "-o", log};
  args.insert(args.end(), cmd.begin(), cmd.end());
  return args;
}

// Draws the screens with ncurses in a pty; with a log, under strace. The
// replay waits for a byte before it ends, so that the screen it drew can be
// checked against the last snapshot while it is still up.
output_figures replay(const std::string& shots_file, bool flush_once, const std::string& log,
                      const bench::snapshot& last, bool* last_matches) {
  output_figures f;
  std::vector<std::string> args = {shots_file};
  if (flush_once) args.insert(args.begin(), "--flush-once");
  std::vector<std::string> cmd = args;
  cmd.insert(cmd.begin(), replay_program);
  std::unique_ptr<testing_support::pty_session> s;
  if (log.empty())
    s = std::make_unique<testing_support::pty_session>(replay_program, env_list{}, 25, 80, "", "",
                                                       args);
  else
    s = std::make_unique<testing_support::pty_session>(strace_program, env_list{}, 25, 80, "", "",
                                                       strace_args(log, cmd));
  s->settle(300, 60000);
  if (last_matches) {
    const bench::snapshot shown = take_snapshot(*s);
    *last_matches = shown.chars == last.chars && shown.fg == last.fg && shown.bg == last.bg;
  }
  s->send("q");
  f.ok = s->wait_exit(20000);
  f.pty_bytes = s->output().size();
  if (!log.empty()) f.writes = bench::count_strace_writes(log);
  return f;
}

void part_terminal() {
  heading("6. Terminal output: one recorded session, ours against ncurses for the same screens");
  bench::scratch_dir dir;
  std::vector<bench::snapshot> shots;
  output_figures ours;
  {
    testing_support::pty_session s(program("tonarela"), session_env);
    ours.ok = drive_session(s, &shots);
    ours.pty_bytes = s.output().size();
  }
  output_figures ours_traced;
  {
    const std::string log = dir.file("ours.strace");
    testing_support::pty_session s(strace_program, session_env, 25, 80, "", "",
                                   strace_args(log, {program("tonarela")}));
    ours_traced.ok = drive_session(s, nullptr);
    ours_traced.pty_bytes = s.output().size();
    ours_traced.writes = bench::count_strace_writes(log);
  }
  // The screens as ours drew them, write by write: the settled screens and
  // the ones in between (the welcome panel before the opening tune plays,
  // the credit lines after the tunes).
  const std::vector<bench::snapshot> frames =
      bench::frames_of(bench::strace_write_payloads(dir.file("ours.strace")));
  {
    std::ofstream out(dir.file("screens"));
    bench::write_snapshots(out, shots);
    std::ofstream all(dir.file("frames"));
    bench::write_snapshots(all, frames);
  }
  struct curses_run {
    const char* what;
    std::string file;
    bool flush_once;
    output_figures plain;
    output_figures traced;
    bool last_matches = false;
  };
  std::vector<curses_run> runs = {
      {"settled screens, as shipped", dir.file("screens"), false, {}, {}},
      {"settled screens, flush avoided", dir.file("screens"), true, {}, {}},
      {"every frame ours drew, as shipped", dir.file("frames"), false, {}, {}},
      {"every frame ours drew, flush avoided", dir.file("frames"), true, {}, {}},
  };
  bool all_ok = ours.ok && ours_traced.ok && !frames.empty();
  for (size_t i = 0; i < runs.size(); ++i) {
    curses_run& r = runs[i];
    const bench::snapshot& last = i < 2 ? shots.back() : frames.back();
    r.plain = replay(r.file, r.flush_once, "", last, &r.last_matches);
    r.traced = replay(r.file, r.flush_once, dir.file("curses" + std::to_string(i) + ".strace"),
                      last, nullptr);
    all_ok = all_ok && r.plain.ok && r.traced.ok && r.last_matches && r.traced.writes.calls > 0;
  }
  const bool frames_end_right = !frames.empty() && frames.back().chars == shots.back().chars &&
                                frames.back().fg == shots.back().fg &&
                                frames.back().bg == shots.back().bg;
  all_ok = all_ok && frames_end_right;

  std::printf(
      "  %zu settled screens captured%s; %zu writes of ours replayed as %zu frames, the "
      "last %s the last settled screen; ncurses' last screen %s\n",
      shots.size(), ours.ok ? "" : " (SOME STEPS DID NOT SETTLE)", ours_traced.writes.calls,
      frames.size(), frames_end_right ? "matching" : "NOT MATCHING",
      std::all_of(runs.begin(), runs.end(), [](const curses_run& r) { return r.last_matches; })
          ? "matches in every replay"
          : "DOES NOT MATCH in some replay");
  std::printf("  %-46s %8s %11s %12s\n", "", "screens", "pty bytes", "write calls");
  std::printf("  %-46s %8s %11zu %12ld\n", "ours (tonarela and its players)", "", ours.pty_bytes,
              ours_traced.writes.calls);
  for (const curses_run& r : runs)
    std::printf("  %-46s %8zu %11zu %12ld\n", (std::string("ncurses, ") + r.what).c_str(),
                r.file == dir.file("screens") ? shots.size() : frames.size(), r.plain.pty_bytes,
                r.traced.writes.calls);
  std::printf(
      "  (under strace: ours wrote %ld bytes and its pty delivered %zu; ncurses wrote %ld)\n",
      ours_traced.writes.bytes, ours_traced.pty_bytes, runs[0].traced.writes.bytes);
  size_t fewest_bytes = runs[0].plain.pty_bytes;
  for (const curses_run& r : runs) fewest_bytes = std::min(fewest_bytes, r.plain.pty_bytes);
  judge("terminal bytes no more than ncurses", all_ok && ours.pty_bytes <= fewest_bytes,
        format("%zu bytes = %.3f x ncurses' fewest", ours.pty_bytes,
               static_cast<double>(ours.pty_bytes) / static_cast<double>(fewest_bytes)),
        format("ncurses %zu bytes (settled screens), fewest of the four %zu",
               runs[0].plain.pty_bytes, fewest_bytes));
  judge("write calls no more than ncurses",
        all_ok && ours_traced.writes.calls <= runs[0].traced.writes.calls,
        format("%ld writes = %.3f x ncurses", ours_traced.writes.calls,
               static_cast<double>(ours_traced.writes.calls) /
                   static_cast<double>(runs[0].traced.writes.calls)),
        format("ncurses %ld writes (settled screens, as shipped)", runs[0].traced.writes.calls));
  // ncurses at its fewest writes, drawing every screen ours drew: the
  // settled screens leave out the ones a real-time run shows for a whole
  // tune (the panel before the opening tune, the credit lines after each).
  judge(
      "write calls no more than ncurses at its fewest",
      all_ok && ours_traced.writes.calls <= runs[3].traced.writes.calls,
      format("%ld writes (%+ld)", ours_traced.writes.calls,
             ours_traced.writes.calls - runs[3].traced.writes.calls),
      format("ncurses %ld writes (%s); %ld for the %zu settled screens alone",
             runs[3].traced.writes.calls, runs[3].what, runs[1].traced.writes.calls, shots.size()));
}

// --- micro-benchmarks ----------------------------------------------------------------

constexpr size_t callback_frames = 256;

// One audio callback's worth of a held 440 Hz tone, heard as drawn (0) or
// through the cone (1).
void BM_SynthCallback(benchmark::State& state) {
  auto synth = std::make_unique<tonarello::synth_state>();
  tonarello::synth_reset(*synth, 0.25f, tonarello::sample_rate_hz,
                         static_cast<tonarello::speaker_model>(state.range(0)));
  tonarello::synth_change(*synth, 24.5, tonarello::speaker_divisor(440));
  int16_t out[callback_frames];
  for (auto _ : state) {
    tonarello::synth_render(*synth, out, callback_frames);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(callback_frames));
}
BENCHMARK(BM_SynthCallback)->Arg(0)->Arg(1);

// The same with a note key's two changes (silence, then a new pitch) every
// 140 ms of output.
void BM_SynthCallbackWithKeys(benchmark::State& state) {
  auto synth = std::make_unique<tonarello::synth_state>();
  tonarello::synth_reset(*synth, 0.25f);
  int16_t out[callback_frames];
  int key = 0;
  double next_key = 24.5;
  for (auto _ : state) {
    const double horizon =
        static_cast<double>(tonarello::synth_rendered(*synth) + callback_frames) + 24;
    while (next_key < horizon + 24) {
      tonarello::synth_change(*synth, next_key, tonarello::speaker_divisor(0));
      tonarello::synth_change(*synth, next_key + 1440,
                              tonarello::speaker_divisor(note_key_hz[key++ % note_key_count]));
      next_key += 6720;
    }
    tonarello::synth_render(*synth, out, callback_frames);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(callback_frames));
}
BENCHMARK(BM_SynthCallbackWithKeys);

template <bench::reference_square::kind K>
void BM_ReferenceCallback(benchmark::State& state) {
  bench::reference_square square(K, tonarello::speaker_freq_hz(440), 0.25 * 32767, 0.5, 0);
  int16_t out[callback_frames];
  for (auto _ : state) {
    square.render(out, callback_frames);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(callback_frames));
}
BENCHMARK_TEMPLATE(BM_ReferenceCallback, bench::reference_square::kind::naive)
    ->Name("BM_NaiveCallback");
BENCHMARK_TEMPLATE(BM_ReferenceCallback, bench::reference_square::kind::polyblep)
    ->Name("BM_PolyBlepCallback");
BENCHMARK_TEMPLATE(BM_ReferenceCallback, bench::reference_square::kind::naive_edges)
    ->Name("BM_NaiveEdgesCallback");
BENCHMARK_TEMPLATE(BM_ReferenceCallback, bench::reference_square::kind::polyblep_edges)
    ->Name("BM_PolyBlepEdgesCallback");

// The edge-driven baselines draw the same waves as the per-sample ones:
// the samples that differ (a phase summed once per run rather than once per
// sample can land an edge on the other side of a sample), out of 2^16.
void check_edge_baselines() {
  using K = bench::reference_square::kind;
  const std::pair<K, K> pairs[] = {{K::naive, K::naive_edges}, {K::polyblep, K::polyblep_edges}};
  for (const auto& p : pairs) {
    bench::reference_square a(p.first, tonarello::speaker_freq_hz(440), 0.25 * 32767, 0.5, 0);
    bench::reference_square b(p.second, tonarello::speaker_freq_hz(440), 0.25 * 32767, 0.5, 0);
    std::vector<int16_t> x(65536);
    std::vector<int16_t> y(65536);
    for (size_t i = 0; i < x.size(); i += callback_frames) {
      a.render(x.data() + i, callback_frames);
      b.render(y.data() + i, callback_frames);
    }
    size_t differ = 0;
    for (size_t i = 0; i < x.size(); ++i) differ += x[i] != y[i];
    std::printf("  edge-driven %s baseline: %zu of %zu samples differ from the per-sample one\n",
                p.first == K::naive ? "naive" : "polyBLEP", differ, x.size());
  }
}

// One play prompt in a new colour, scrolling the play window once it is
// full, encoded for the terminal.
void BM_EncodePlayPrompt(benchmark::State& state) {
  tonarello::screen_cells cells;
  tonarello::screen_pos cursor;
  tonarello::screen scr(cells, cursor);
  tonarello::terminal_view view;
  tonarello::encode_clear_terminal(view);
  const tonarello::render_options options;
  scr.window(1, 1, 80, 15);
  scr.textcolor(9);
  int colour = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    scr.textbackground(colour++ % 8);
    scr.write("Play Me A Song !!!", 18);
    const std::vector<tonarello::scroll_op> scrolls = scr.take_scrolls();
    const std::string out = tonarello::encode_frame(cells, cursor, scrolls, view, options);
    scr.clear_dirty();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes/prompt"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodePlayPrompt);

// Keeps the console's figures and hands them on.
class keeping_reporter : public benchmark::ConsoleReporter {
 public:
  keeping_reporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns_per_call[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_per_call;
};

void part_micro(int argc, char** argv) {
  check_edge_baselines();
  heading("Per-call figures (Google Benchmark): one 256-frame audio callback, one play prompt");
  benchmark::Initialize(&argc, argv);
  keeping_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ns = [&](const char* name) {
    auto it = reporter.ns_per_call.find(name);
    return it == reporter.ns_per_call.end() ? NAN : it->second;
  };
  const double period_ns = callback_frames * 1e9 / 48000;
  const double ours = ns("BM_SynthCallback/0");
  const double cone = ns("BM_SynthCallback/1");
  const double keys = ns("BM_SynthCallbackWithKeys");
  const double naive = ns("BM_NaiveCallback");
  const double blep = ns("BM_PolyBlepCallback");
  std::printf(
      "  one callback (5.33 ms of sound): ours %.0f ns = %.4f %% of a core (with note keys "
      "%.0f ns; through the cone %.0f ns = %.4f %%); naive %.0f ns = %.4f %%, polyBLEP %.0f ns = "
      "%.4f %%\n",
      ours, 100 * ours / period_ns, keys, cone, 100 * cone / period_ns, naive,
      100 * naive / period_ns, blep, 100 * blep / period_ns);
  std::printf("  per second of sound: ours %.1f us, through the cone %.1f us\n",
              ours * 48000 / callback_frames / 1000, cone * 48000 / callback_frames / 1000);
  const double worse = std::max({ours, keys, cone});
  judge("synthesis well inside 0.3 % of a core", 100 * worse / period_ns <= 0.3,
        format("%.4f %% of a core (the costliest of the three)", 100 * worse / period_ns),
        format("naive %.4f %%, polyBLEP %.4f %%", 100 * naive / period_ns, 100 * blep / period_ns));
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::set<std::string> only;
  bench::sink_parts sink;
  std::vector<char*> passed = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a.rfind("--only=", 0) == 0) {
      std::string list = a.substr(7);
      for (size_t p = 0; p <= list.size();) {
        const size_t comma = std::min(list.find(',', p), list.size());
        only.insert(list.substr(p, comma - p));
        p = comma + 1;
      }
    } else if (a == "--keep") {
      bench::keep_scratch = true;
    } else if (a == "--server=pulseaudio" || a == "--server=pipewire") {
      sink.server =
          a == "--server=pipewire" ? bench::sink_server::pipewire : bench::sink_server::pulseaudio;
    } else if (a == "--pulse-only") {
      sink.pulse_only = true;
    } else if (a == "--without-pipewire-module") {
      sink.without_pipewire_module = true;
    } else if (a == "--idle") {
      sink.idle = true;
    } else if (a.rfind("--keys=", 0) == 0) {
      sink.key_count = std::atoi(a.c_str() + 7);
    } else if (a.rfind("--ref-latency-ms=", 0) == 0) {
      sink.ref_latency_ms = std::max(1, std::atoi(a.c_str() + 17));
    } else if (a.rfind("--recorder-ms=", 0) == 0) {
      sink.recorder_ms = std::max(1, std::atoi(a.c_str() + 14));
    } else if (a.rfind("--bursts=", 0) == 0) {
      sink.bursts = std::atoi(a.c_str() + 9);
    } else if (a.rfind("--sdl-driver=", 0) == 0) {
      sink.sdl_driver = a.substr(13);
    } else if (a.rfind("--bin=", 0) == 0) {
      program_dir = a.substr(6);
    } else if (a.rfind("--benchmark", 0) == 0) {
      passed.push_back(argv[i]);
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--quick] [--only=alias,timeline,drift,latency,cost,terminal,sink,micro] "
          "[--server=pulseaudio|pipewire] [--sdl-driver=NAME] [--pulse-only] "
          "[--without-pipewire-module] [--idle] "
          "[--keys=N] [--ref-latency-ms=N] [--recorder-ms=N] [--bursts=N] [--bin=DIR] [--keep] "
          "[--benchmark_...]\n",
          argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const char* part) { return only.empty() || only.count(part); };
  {
    auto synth = std::make_unique<tonarello::synth_state>();
    const int64_t t0 = now_ns();
    tonarello::synth_reset(*synth, 0.25f);
    first_synth_reset_ms = static_cast<double>(now_ns() - t0) / 1e6;
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("tonarello_bench: programs from %s%s\n", program_dir.c_str(),
              quick ? " (--quick: no 94 s drift run, no 42 s CPU run)" : "");
  if (wanted("alias")) part_alias();
  if (wanted("timeline")) part_timeline();
  if (wanted("drift")) {
    if (quick)
      heading("3. Drift: left out (--quick)");
    else
      part_drift();
  }
  if (wanted("latency")) part_latency();
  if (wanted("cost")) part_cost(!quick);
  if (wanted("terminal")) part_terminal();
  if (wanted("sink") || only.count("sink-tunes") || only.count("sink-keys")) {
    sink.tunes = wanted("sink") || only.count("sink-tunes");
    sink.keys = wanted("sink") || only.count("sink-keys");
    bench::part_sink(program_dir, AUDIO_MODULE_RELDIR, quick, sink);
  }
  if (wanted("micro")) {
    int n = static_cast<int>(passed.size());
    part_micro(n, passed.data());
  }

  heading("Summary");
  int failed = 0;
  for (const bench::verdict& v : bench::verdicts()) {
    std::printf("  %s  %-44s %s  | baseline: %s\n", v.pass ? "PASS" : "FAIL", v.goal.c_str(),
                v.figure.c_str(), v.baseline.c_str());
    if (!v.pass) ++failed;
  }
  std::printf("  %zu goals, %d met, %d not met\n", bench::verdicts().size(),
              static_cast<int>(bench::verdicts().size()) - failed, failed);
  // A goal not met fails the run, as a failed test would.
  return failed == 0 ? 0 : 1;
}

// The audio module's choices that need no sound server: which module is
// tried first, and how the device timeline follows a server that reports
// its play position, with what each mode asks a PulseAudio server to hold.
#include "sound/modules/audio_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "change_queue.h"
#include "device_state.h"
#include "device_timeline.h"
#include "support/wav_file.h"
#include "synth.h"

namespace {

using tonarello::change_queue;
using tonarello::device_timeline;
using tonarello::speaker_event;

constexpr int64_t ms = 1000000;
uint32_t d(unsigned hz) { return tonarello::speaker_divisor(hz); }

struct backend_case {
  const char* name;
  const char* sdl_driver;
  bool pipewire_socket;
  std::vector<std::string> modules;
  const char* sdl_driver_first;
  // The program sets the sound library's PulseAudio buffer itself.
  bool sound_library_alone;
};

class AudioBackend : public ::testing::TestWithParam<backend_case> {};

TEST_P(AudioBackend, TriesWhatMayAnswer) {
  const tonarello::audio_backend b =
      tonarello::audio_backend_for(GetParam().sdl_driver, GetParam().pipewire_socket);
  ASSERT_EQ(b.module_count, static_cast<int>(GetParam().modules.size()));
  for (int i = 0; i < b.module_count; ++i)
    EXPECT_EQ(std::string(b.modules[i]), GetParam().modules[i]) << i;
  EXPECT_EQ(std::string(b.sdl_driver_first ? b.sdl_driver_first : ""),
            std::string(GetParam().sdl_driver_first ? GetParam().sdl_driver_first : ""));
  EXPECT_EQ(b.sound_library_alone, GetParam().sound_library_alone);
}

using tonarello::audio_module_file;
using tonarello::audio_module_kind;
const std::string pulse = audio_module_file(audio_module_kind::pulse);
const std::string sdl = audio_module_file(audio_module_kind::sdl);
const std::string pipewire = audio_module_file(audio_module_kind::pipewire);

INSTANTIATE_TEST_SUITE_P(
    Table, AudioBackend,
    ::testing::Values(
        backend_case{"nothing_named_pulse_first", nullptr, false, {pulse, sdl}, nullptr, false},
        backend_case{"empty_driver_is_none", "", false, {pulse, sdl}, nullptr, false},
        backend_case{
            "pipewire_native_first", nullptr, true, {pipewire, pulse, sdl}, "pipewire", false},
        backend_case{"pipewire_driver_named_by_the_user", "pipewire", true, {sdl}, nullptr, true},
        backend_case{"driver_named_by_the_user", "alsa", false, {sdl}, nullptr, true},
        backend_case{"pulseaudio_named_by_the_user", "pulseaudio", false, {sdl}, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every module of the table that a build may not go without is where the
// programs look for it: the build read its row.
TEST(AudioModules, EveryOneTheBuildMustMakeIsMade) {
  std::string folder = PROGRAM_DIR "/" AUDIO_MODULE_RELPATH;
  folder.erase(folder.rfind('/') + 1);
  std::vector<std::string> files;
  for (const tonarello::audio_module_row& row : tonarello::audio_modules) {
    EXPECT_EQ(std::count(files.begin(), files.end(), row.file), 0) << row.file << " twice";
    files.emplace_back(row.file);
    if (!row.optional) {
      EXPECT_EQ(access((folder + row.file).c_str(), F_OK), 0) << row.file;
    }
  }
}

// What a device asks the sound library for, by the driver the library
// names: only its PulseAudio driver is given a server buffer, and keys
// through its PipeWire driver the shortest callback.
struct request_case {
  const char* name;
  const char* driver;
  bool played_along;
  uint32_t frames;
  uint32_t server_buffer_ms;
};

class AudioRequest : public ::testing::TestWithParam<request_case> {};

TEST_P(AudioRequest, FollowsTheDriver) {
  const request_case& c = GetParam();
  const tonarello::audio_device_request r =
      tonarello::audio_request_for(c.played_along, tonarello::audio_driver_named(c.driver));
  EXPECT_EQ(r.frames, c.frames);
  EXPECT_EQ(r.server_buffer_ms, c.server_buffer_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AudioRequest,
    ::testing::Values(request_case{"pulseaudio_keys", "pulseaudio", true, 512, 11},
                      request_case{"pulseaudio_tune", "pulseaudio", false, 2048, 171},
                      request_case{"pipewire_keys", "pipewire", true, 128, 0},
                      request_case{"pipewire_tune", "pipewire", false, 2048, 0},
                      request_case{"alsa_keys", "alsa", true, 512, 0},
                      request_case{"no_driver_tune", nullptr, false, 2048, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A sound server that reports where it plays. Sample s plays at
// play0_ns + s / rate + shift_ns; it asks for samples once what it holds
// falls to target - step, late by jitter(k) for its k-th request, asking
// for whatever refills it to target; the latency it reports is how long
// until the next sample written plays. A request so late that it ran dry
// plays what comes as it comes, and everything after it that much later
// (shift_ns grows).
struct timed_server {
  int64_t target = 0;
  int64_t step = 0;
  int64_t start_ns = 1000 * ms;
  int64_t play0_ns = 1002 * ms;
  int64_t shift_ns = 0;
  // From this moment on the server asks for twice as much at a time, and
  // holds twice as much (a graph whose quantum doubled; 0: never).
  int64_t doubles_at_ns = 0;
  std::vector<int16_t> heard;
  std::vector<int64_t> played_at_ns;  // per sample
  std::vector<int64_t> fill_ns;       // when each fill came
  std::vector<int64_t> fill_end;      // samples written after it

  static int64_t samples_ns(int64_t n) { return n * 1000000000 / 48000; }
  int64_t plays_ns(int64_t s) const { return play0_ns + samples_ns(s) + shift_ns; }

  // before(at) runs before the fill at `at` (the producer queues what is
  // due by then), after(at) after it.
  template <class Jitter, class Before, class After>
  void run(device_timeline& tl, change_queue& q, int64_t until_ns, Jitter jitter, Before before,
           After after) {
    std::vector<int16_t> buf;
    int64_t written = 0;
    // The first request fills it before it plays: no position yet.
    buf.resize(static_cast<size_t>(target));
    before(start_ns);
    tonarello::timeline_fill_timed(tl, q, buf.data(), buf.size(), start_ns, -1);
    keep(buf, written, start_ns);
    after(start_ns);
    for (int k = 1;; ++k) {
      int64_t at = plays_ns(written - target + step) + jitter(k);
      if (at > until_ns) break;
      if (doubles_at_ns != 0 && at >= doubles_at_ns) {
        doubles_at_ns = 0;
        step *= 2;
        target *= 2;
        at = plays_ns(written - target + step);
      }
      if (at + ms / 2 > plays_ns(written)) shift_ns += at + ms / 2 - plays_ns(written);
      const int64_t latency = plays_ns(written) - at;
      const int64_t count = std::max<int64_t>(step, target - latency * 48000 / 1000000000);
      buf.resize(static_cast<size_t>(count));
      before(at);
      tonarello::timeline_fill_timed(tl, q, buf.data(), buf.size(), at, latency);
      keep(buf, written, at);
      after(at);
    }
  }
  void keep(const std::vector<int16_t>& buf, int64_t& written, int64_t at) {
    for (int16_t v : buf) {
      heard.push_back(v);
      played_at_ns.push_back(plays_ns(written++));
    }
    fill_ns.push_back(at);
    fill_end.push_back(written);
  }
};

struct timed_case {
  const char* name;
  bool keys;
  int64_t jitter_ns;  // the most a request comes late, without running dry
  int64_t stall_ns;   // one request this late (0: none)
  bool counts_underrun;
  // A PipeWire graph rather than a PulseAudio server: it asks for one
  // quantum a cycle (the mode's, pipewire_quantum_for), to play in the
  // next, so that it holds two.
  bool graph = false;
};

class TimedTimeline : public ::testing::TestWithParam<timed_case> {};

// Tones and rests: whether the server's requests come late without it
// running dry (no tone may move), or one comes so late that it runs dry
// (the tones after the window that sees it are back on the score), every
// tone is heard at one latency, with its length.
TEST_P(TimedTimeline, TonesStayOnTheScore) {
  const timed_case& c = GetParam();
  const tonarello::pulse_buffer_request r = tonarello::pulse_request_for(c.keys);
  const uint32_t quantum = tonarello::pipewire_quantum_for(c.keys);
  timed_server srv;
  srv.target = c.graph ? 2 * quantum : r.target_bytes / 2;
  srv.step = c.graph ? quantum : r.min_request_bytes / 2;
  auto tl = std::make_unique<device_timeline>();
  auto q = std::make_unique<change_queue>();
  tonarello::timeline_init(*tl, 0.25f, 48000);
  tonarello::timeline_open(*tl, static_cast<uint32_t>(srv.step), c.keys);
  // 80 ms tones with 30 ms breaks, from 1.5 s on; each change is queued
  // when its score time comes, as a program does.
  struct change {
    int64_t at_ns;
    uint32_t divisor;
  };
  std::vector<change> score;
  std::vector<int64_t> onsets_ns;
  const int64_t tones = c.keys ? 60 : 40;
  for (int64_t i = 0; i < tones; ++i) {
    const int64_t at = 1500 * ms + i * 110 * ms;
    onsets_ns.push_back(at);
    score.push_back({at, d(i % 2 ? 440 : 330)});
    score.push_back({at + 80 * ms, 0});
  }
  size_t queued = 0;
  const int64_t stall_at = 3000 * ms;
  bool stalled = false;
  // The producer queues a change at its score time; the fills see it from
  // the first one after that.
  auto queue_due = [&](int64_t now) {
    while (queued < score.size() && score[queued].at_ns <= now) {
      tonarello::queue_push(*q, speaker_event{score[queued].at_ns, score[queued].divisor, 0});
      ++queued;
    }
  };
  auto jitter = [&](int k) {
    int64_t j = c.jitter_ns * ((k * 7) % 5) / 4;
    if (c.stall_ns && !stalled && srv.fill_ns.back() > stall_at) {
      stalled = true;
      j += c.stall_ns;
    }
    return j;
  };
  srv.run(*tl, *q, 1500 * ms + tones * 110 * ms + 1500 * ms, jitter, queue_due, [](int64_t) {});
  // Each tone heard, by when it played, against the onset nearest it; a
  // tone due while the server ran dry cannot be heard where it was due.
  const std::vector<support::tone_segment> segs = support::tone_segments(srv.heard);
  ASSERT_GT(segs.size(), 2u);
  auto played_ms = [&](const support::tone_segment& g) {
    return static_cast<double>(srv.played_at_ns[static_cast<size_t>(g.start_sample)]) / 1e6;
  };
  // Where a key's tone is heard once the lead has come down to what the
  // device settled on (the last tone); before, it comes down at its pace,
  // and no tone nor rest is shortened by more than that takes from it.
  const double before = played_ms(segs.back()) - static_cast<double>(onsets_ns.back()) / 1e6;
  // (It comes down in the 30 ms rests of every 110 ms.)
  const auto returned_ns =
      static_cast<int64_t>(static_cast<double>(timed_server::samples_ns(2 * srv.step)) /
                           (tonarello::timeline_lead_return * 30 / 110));
  const int64_t window_ns = tonarello::timeline_window_ns + 2 * timed_server::samples_ns(srv.step);
  for (size_t i = 1; i < onsets_ns.size(); ++i) {
    if (c.stall_ns && onsets_ns[i] > stall_at - 200 * ms &&
        onsets_ns[i] < stall_at + c.stall_ns + 2 * window_ns)
      continue;
    const double due_ms = static_cast<double>(onsets_ns[i]) / 1e6 + before;
    const auto heard =
        std::min_element(segs.begin(), segs.end(), [&](const auto& x, const auto& y) {
          return std::fabs(played_ms(x) - due_ms) < std::fabs(played_ms(y) - due_ms);
        });
    if (c.keys && onsets_ns[i] < 1500 * ms + returned_ns) {
      EXPECT_GE(played_ms(*heard), due_ms - 1.0) << "tone " << i;
      EXPECT_LE(played_ms(*heard), due_ms + 1.0 + timed_server::samples_ns(srv.step) / 1e6)
          << "tone " << i;
    } else {
      EXPECT_NEAR(played_ms(*heard), due_ms, 1.0) << "tone " << i;
    }
    EXPECT_NEAR(heard->duration_ms(), 80, 1.0) << "tone " << i;
  }
  EXPECT_EQ(tl->underruns, c.counts_underrun ? 1 : 0);
  // Keys are heard within a step, a request's lateness and the server's
  // buffer of their score time.
  if (c.keys && !c.stall_ns) {
    const double held_ms = static_cast<double>(timed_server::samples_ns(srv.target)) / 1e6;
    const double step_ms = static_cast<double>(timed_server::samples_ns(srv.step)) / 1e6;
    EXPECT_LE(before, held_ms + step_ms + 1.0 + c.jitter_ns / 1e6 + 2.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimedTimeline,
    ::testing::Values(timed_case{"keys_steady", true, 0, 0, false},
                      timed_case{"keys_late_requests", true, 1500000, 0, false},
                      timed_case{"keys_ran_dry_60ms", true, 1000000, 60 * ms, true},
                      timed_case{"tune_late_requests", false, 60 * ms, 0, false},
                      timed_case{"tune_ran_dry_400ms", false, 20 * ms, 400 * ms, true},
                      timed_case{"graph_keys_steady", true, 0, 0, false, true},
                      timed_case{"graph_keys_late_cycles", true, 3 * ms, 0, false, true},
                      timed_case{"graph_keys_missed_cycle", true, 1000000, 40 * ms, true, true},
                      timed_case{"graph_tune_late_cycles", false, 20 * ms, 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A graph that doubles its quantum while keys are played (another stream on
// it asked for a longer cycle): a change made just after a cycle falls in
// a longer fill than the lead was cut for. No break may come short or long
// for it, after the one the change of cycle came in.
TEST(TimedTimelineGraph, ALongerCycleKeepsTheBreaks) {
  timed_server srv;
  srv.target = int64_t{2} * 256;
  srv.step = 256;
  srv.doubles_at_ns = 2000 * ms;
  auto tl = std::make_unique<device_timeline>();
  auto q = std::make_unique<change_queue>();
  tonarello::timeline_init(*tl, 0.25f, 48000);
  tonarello::timeline_open(*tl, 256, true);
  // 30 keys 167 ms apart from 1.5 s on: a 30 ms break, then the tone; each
  // change queued at its score time.
  std::vector<speaker_event> score;
  for (int i = 0; i < 30; ++i) {
    const int64_t key = 1500 * ms + static_cast<int64_t>(i) * 167 * ms;
    score.push_back(speaker_event{key, 0, 1});
    score.push_back(speaker_event{key + 30 * ms, d(i % 2 ? 440 : 523), 1});
  }
  size_t queued = 0;
  srv.run(
      *tl, *q, 1500 * ms + int64_t{30} * 167 * ms + 300 * ms, [](int) { return int64_t{0}; },
      [&](int64_t now) {
        while (queued < score.size() && score[queued].at_ns <= now)
          tonarello::queue_push(*q, score[queued++]);
      },
      [](int64_t) {});
  const auto segs = support::tone_segments(srv.heard);
  ASSERT_EQ(segs.size(), 30u);
  int off = 0;
  for (size_t i = 1; i < segs.size(); ++i)
    off += std::fabs(segs[i].start_ms() - segs[i - 1].end_ms() - 30) > 1.0;
  EXPECT_LE(off, 1) << "breaks not 30 ms";
}

// Keys through a server that takes samples written again over what it
// holds (PulseAudio, with the stream's 40 ms): sample s plays at play0_ns +
// s / rate; the server asks for whatever refills it each time it has
// played a step, late by up to jitter_ns; the program queues each change
// `late_ns` after its score time (late_ns(i) for the i-th), and the device
// writes it back as it is queued. A sample written again after it played
// stays as it was heard.
struct rewrite_case {
  const char* name;
  int64_t jitter_ns;
  // How late the i-th change is queued after its score time.
  int64_t (*late_ns)(int i);
  // The change queued later than it can be heard (-1: none).
  int too_late = -1;
  // How much faster than the clock the server plays (parts per million).
  int fast_ppm = 0;
};

class RewrittenTimeline : public ::testing::TestWithParam<rewrite_case> {};

// Runs the score through the server; with `in_time`, every change is queued
// long before its score time instead, so that it is never written back.
std::vector<int16_t> play_rewritten(
    const rewrite_case& c, bool in_time, const std::vector<speaker_event>& score,
    int64_t* reach_ns = nullptr,
    tonarello::speaker_model speaker = tonarello::speaker_model::ideal) {
  const tonarello::pulse_buffer_request r = tonarello::pulse_request_for(true);
  const int64_t target = r.target_bytes / 2;
  const int64_t step = r.min_request_bytes / 2;
  auto tl = std::make_unique<device_timeline>();
  auto q = std::make_unique<change_queue>();
  tonarello::timeline_init(*tl, 0.25f, 48000, speaker);
  tonarello::timeline_open(*tl, static_cast<uint32_t>(step), true);
  tonarello::timeline_rewrite_open(*tl, tonarello::pulse_rewritable_samples(r), r.reach_ns);
  if (reach_ns) *reach_ns = r.reach_ns;
  const int64_t play0_ns = 1010 * ms;
  auto plays_ns = [&](int64_t s) {
    return play0_ns + timed_server::samples_ns(s) * (1000000 - c.fast_ppm) / 1000000;
  };
  std::vector<int16_t> stream;
  std::vector<int16_t> buf;
  std::vector<int16_t> again(8192);
  size_t queued = 0;
  // When each change is queued, and the device writes it back.
  auto queued_ns = [&](size_t i) {
    return in_time ? int64_t{0} : score[i].at_ns + c.late_ns(static_cast<int>(i));
  };
  auto write_back = [&](int64_t now) {
    // What the server has not played, with a millisecond for the write.
    int64_t open_from = static_cast<int64_t>(stream.size());
    while (open_from > 0 && plays_ns(open_from - 1) > now + ms) --open_from;
    const size_t n = tonarello::timeline_take_back(*tl, *q, again.data(), again.size(), open_from);
    const size_t from = stream.size() - n;
    for (size_t k = 0; k < n; ++k)
      if (plays_ns(static_cast<int64_t>(from + k)) > now) stream[from + k] = again[k];
  };
  auto queue_until = [&](int64_t now) {
    while (queued < score.size() && queued_ns(queued) <= now) {
      const int64_t at = std::max(queued_ns(queued), int64_t{1000} * ms);
      tonarello::queue_push(*q, score[queued++]);
      write_back(at);
    }
  };
  // The first request fills it before it plays: no position yet.
  buf.resize(static_cast<size_t>(target));
  tonarello::timeline_fill_timed(*tl, *q, buf.data(), buf.size(), 1000 * ms, -1);
  stream.insert(stream.end(), buf.begin(), buf.end());
  for (int k = 1;; ++k) {
    const int64_t at = plays_ns(static_cast<int64_t>(stream.size()) - target + step) +
                       c.jitter_ns * ((k * 7) % 5) / 4;
    if (at > score.back().at_ns + 500 * ms) break;
    queue_until(at);
    write_back(at);
    const int64_t latency = plays_ns(static_cast<int64_t>(stream.size())) - at;
    const int64_t count = std::max<int64_t>(step, target - latency * 48000 / 1000000000);
    buf.resize(static_cast<size_t>(count));
    tonarello::timeline_fill_timed(*tl, *q, buf.data(), buf.size(), at, latency);
    stream.insert(stream.end(), buf.begin(), buf.end());
    // What the fill could not place, as the module does.
    write_back(at);
  }
  EXPECT_EQ(tl->underruns, 0);
  return stream;
}

// A key's break and tone, written back over what the server holds, are
// heard as if they had been known in time, sample for sample, however late
// the program queues them within the reach; one queued too late is heard
// as soon as it can be, and nothing else moves.
TEST_P(RewrittenTimeline, ChangesSoundAsIfKnownInTime) {
  const rewrite_case& c = GetParam();
  // 20 keys 167 ms apart: a 30 ms break, then the key's tone until the next.
  std::vector<speaker_event> score;
  for (int i = 0; i < 20; ++i) {
    const int64_t key = 1500 * ms + static_cast<int64_t>(i) * 167 * ms;
    score.push_back(speaker_event{key, 0, 1});
    score.push_back(speaker_event{key + 30 * ms, d(i % 2 ? 440 : 523), 1});
  }
  score.push_back(speaker_event{1500 * ms + int64_t{20} * 167 * ms, 0, 1});
  const std::vector<int16_t> known = play_rewritten(c, true, score);
  int64_t reach_ns = 0;
  const std::vector<int16_t> heard = play_rewritten(c, false, score, &reach_ns);
  const auto known_segs = support::tone_segments(known);
  const auto segs = support::tone_segments(heard);
  ASSERT_EQ(known_segs.size(), 20u);
  ASSERT_EQ(segs.size(), 20u);
  // Where a change queued in time is heard: reach_ns after its score time.
  const double play0_ms = 1010;
  EXPECT_NEAR(known_segs[0].start_ms() + play0_ms,
              static_cast<double>(score[1].at_ns + reach_ns) / 1e6, 0.05);
  // The late change is heard once the program queued it, not later. It and
  // every change after it keep their spacing (each tone and break its
  // length, within what the lead's return takes from it): only the break
  // or tone before it is longer. Those after it come no later than it did,
  // and return to their places at the lead's pace.
  auto queued_ms = [&](int i) {
    return static_cast<double>(score[static_cast<size_t>(i)].at_ns + c.late_ns(i)) / 1e6 - play0_ms;
  };
  const double returning_ms = 167 * tonarello::timeline_lead_return + 0.02;
  // When the late change is heard at most: once it was queued and written,
  // and the margin the lead moves by beyond that.
  const double heard_late_ms = 2.0 + static_cast<double>(tonarello::timeline_late_margin_ns) / 1e6;
  double late_by_ms = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    const int starts = static_cast<int>(2 * i + 1);
    const int ends = starts + 1;
    if (c.too_late == starts) {
      EXPECT_GT(segs[i].start_ms(), known_segs[i].start_ms() + 0.5) << i;
      EXPECT_LE(segs[i].start_ms(), queued_ms(starts) + heard_late_ms) << i;
      late_by_ms = segs[i].start_ms() - known_segs[i].start_ms();
    } else if (c.too_late >= 0 && c.too_late < starts) {
      EXPECT_NEAR(segs[i].start_ms() - segs[i - 1].end_ms(),
                  known_segs[i].start_ms() - known_segs[i - 1].end_ms(), returning_ms)
          << i << ": a break after the late change";
    } else {
      EXPECT_NEAR(segs[i].start_ms(), known_segs[i].start_ms(), 0.01) << i;
    }
    if (c.too_late == ends) {
      EXPECT_GT(segs[i].end_ms(), known_segs[i].end_ms() + 0.5) << i;
      EXPECT_LE(segs[i].end_ms(), queued_ms(ends) + heard_late_ms) << i;
      late_by_ms = segs[i].end_ms() - known_segs[i].end_ms();
    } else if (c.too_late >= 0 && c.too_late < ends) {
      EXPECT_NEAR(segs[i].duration_ms(), known_segs[i].duration_ms(), returning_ms)
          << i << ": a tone after the late change";
      EXPECT_GE(segs[i].end_ms(), known_segs[i].end_ms() - 0.01) << i;
      EXPECT_LE(segs[i].end_ms(), known_segs[i].end_ms() + late_by_ms + 0.01) << i;
    } else {
      EXPECT_NEAR(segs[i].end_ms(), known_segs[i].end_ms(), 0.01) << i;
    }
  }
  if (c.too_late < 0) {
    // Not one sample differs: what was written again joins what was there.
    size_t differ = 0;
    for (size_t k = 0; k < std::min(known.size(), heard.size()); ++k)
      differ += known[k] != heard[k];
    EXPECT_EQ(differ, 0u);
  }
}

// Through the cone, what is written again over what the server holds goes
// on from the cone as it moved there: not one sample differs from the
// stream the keys make when known in time.
TEST(RewrittenTimelineCone, WhatIsWrittenAgainJoinsWhatWasThere) {
  const rewrite_case c{"queued_up_to_3ms_late", 0, [](int i) { return (i * 37 % 31) * ms / 10; }};
  std::vector<speaker_event> score;
  for (int i = 0; i < 10; ++i) {
    const int64_t key = 1500 * ms + static_cast<int64_t>(i) * 167 * ms;
    score.push_back(speaker_event{key, 0, 1});
    score.push_back(speaker_event{key + 30 * ms, d(i % 2 ? 116 : 554), 1});
  }
  score.push_back(speaker_event{1500 * ms + int64_t{10} * 167 * ms, 0, 1});
  const auto cone = tonarello::speaker_model::cone;
  const std::vector<int16_t> known = play_rewritten(c, true, score, nullptr, cone);
  const std::vector<int16_t> heard = play_rewritten(c, false, score, nullptr, cone);
  const std::vector<int16_t> ideal = play_rewritten(c, true, score);
  ASSERT_EQ(known.size(), heard.size());
  ASSERT_EQ(known.size(), ideal.size());
  size_t differ = 0;
  size_t from_ideal = 0;
  for (size_t k = 0; k < known.size(); ++k) {
    differ += known[k] != heard[k];
    from_ideal += known[k] != ideal[k];
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(from_ideal, known.size() / 4) << "the stream went through the cone";
}

// Through a server whose sink plays 100 parts per million faster than the
// clock (6 ms over the minute), the tone still follows its key by the
// same time at the end as at the start, and every break keeps its 30 ms.
TEST(RewrittenTimelineDrift, AKeysToneComesAsSoonAtTheEnd) {
  rewrite_case c{"fast_sink", 0, [](int) { return 2 * ms; }};
  c.fast_ppm = 100;
  std::vector<speaker_event> score;
  constexpr int64_t keys = 360;
  for (int64_t i = 0; i < keys; ++i) {
    const int64_t key = 1500 * ms + i * 167 * ms;
    score.push_back(speaker_event{key, 0, 1});
    score.push_back(speaker_event{key + 30 * ms, d(i % 2 ? 440 : 523), 1});
  }
  score.push_back(speaker_event{1500 * ms + keys * 167 * ms, 0, 1});
  int64_t reach_ns = 0;
  const std::vector<int16_t> heard = play_rewritten(c, false, score, &reach_ns);
  const auto segs = support::tone_segments(heard);
  ASSERT_EQ(segs.size(), static_cast<size_t>(keys));
  auto heard_ms = [&](double sample) {
    return 1010 + sample / 48.0 * (1000000 - c.fast_ppm) / 1000000;
  };
  for (size_t i = 1; i < segs.size(); ++i) {
    const double due_ms = static_cast<double>(score[2 * i + 1].at_ns + reach_ns) / 1e6;
    EXPECT_NEAR(heard_ms(static_cast<double>(segs[i].start_sample)), due_ms, 1.0) << i;
    EXPECT_NEAR(segs[i].start_ms() - segs[i - 1].end_ms(), 30, 0.3) << i;
  }
}

// A key answered while the stream starts: its tone was queued before the
// stream's timing was known, and is heard as soon as the stream plays, not
// after all the stream holds, and whole.
TEST(RewrittenTimelineStart, AKeyAsTheStreamStartsIsHeardAtOnce) {
  const rewrite_case c{"start", 0, [](int) { return int64_t{0}; }};
  const std::vector<speaker_event> score = {speaker_event{975 * ms, 0, 1},
                                            speaker_event{1005 * ms, d(440), 1},
                                            speaker_event{1200 * ms, 0, 1}};
  int64_t reach_ns = 0;
  const std::vector<int16_t> heard = play_rewritten(c, false, score, &reach_ns);
  const auto segs = support::tone_segments(heard);
  ASSERT_EQ(segs.size(), 1u);
  // The stream plays from 1010 ms; the tone was due at 1015 ms.
  const double heard_ms = segs[0].start_ms() + 1010;
  EXPECT_GE(heard_ms, 1010.0);
  EXPECT_LE(heard_ms, static_cast<double>(score[1].at_ns + reach_ns) / 1e6 + 10.0);
  EXPECT_NEAR(segs[0].duration_ms(), static_cast<double>(score[2].at_ns - score[1].at_ns) / 1e6,
              0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RewrittenTimeline,
    ::testing::Values(
        rewrite_case{"queued_at_once", 0, [](int) { return int64_t{0}; }},
        rewrite_case{"queued_up_to_3ms_late", 0, [](int i) { return (i * 37 % 31) * ms / 10; }},
        rewrite_case{"late_requests", 12 * ms, [](int i) { return (i * 37 % 31) * ms / 10; }},
        rewrite_case{"a_tone_12ms_late", 2 * ms, [](int i) { return i == 11 ? 12 * ms : 0; }, 11},
        rewrite_case{"a_break_12ms_late", 2 * ms, [](int i) { return i == 10 ? 12 * ms : 0; }, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// What is taken for heard follows the position the server reports: the end
// of a tone is never taken for heard before it plays, nor more than a
// request after.
TEST(TimedTimelineHeard, TheEndIsHeardWhenItPlays) {
  for (bool keys : {true, false}) {
    const tonarello::pulse_buffer_request r = tonarello::pulse_request_for(keys);
    timed_server srv;
    srv.target = r.target_bytes / 2;
    srv.step = r.min_request_bytes / 2;
    auto tl = std::make_unique<device_timeline>();
    auto q = std::make_unique<change_queue>();
    tonarello::timeline_init(*tl, 0.25f, 48000);
    tonarello::timeline_open(*tl, r.min_request_bytes / 2, keys);
    const int64_t end_ns = 1800 * ms;
    tonarello::queue_push(*q, speaker_event{1300 * ms, d(440), 0});
    tonarello::queue_push(*q, speaker_event{end_ns, 0, 0});
    int64_t taken_ns = -1;
    srv.run(
        *tl, *q, 4000 * ms, [](int) { return int64_t{0}; }, [](int64_t) {},
        [&](int64_t at) {
          if (taken_ns < 0 && tl->anchored && at - tl->heard_lag_ns >= end_ns) taken_ns = at;
        });
    const std::vector<support::tone_segment> segs = support::tone_segments(srv.heard);
    ASSERT_EQ(segs.size(), 1u) << keys;
    ASSERT_NEAR(segs[0].duration_ms(), 500, 1) << keys;
    const int64_t played_ns = srv.played_at_ns[static_cast<size_t>(segs[0].end_sample)];
    ASSERT_GE(taken_ns, 0) << keys;
    EXPECT_GE(taken_ns, played_ns) << keys << ": taken for heard before it played";
    EXPECT_LE(taken_ns, played_ns + timed_server::samples_ns(srv.step) + 2 * ms) << keys;
  }
}

// A device for keys that opens only after the first key's tone was due (a
// sound server that takes a while to make the stream): the first two tones
// last as long as every other, and the tones after them come back towards
// their places on the score in the breaks as the lead returns. Tones 167 ms apart, from the
// key's 30 ms break; the callbacks begin 20-150 ms after the first tone
// was due.
TEST(TimelineOpenedLate, TheFirstTonesAreWhole) {
  for (int64_t open_late_ms : {20, 60, 150}) {
    SCOPED_TRACE(open_late_ms);
    auto tl = std::make_unique<device_timeline>();
    auto q = std::make_unique<change_queue>();
    tonarello::timeline_init(*tl, 0.25f, 48000);
    constexpr size_t frames = 512;
    tonarello::timeline_open(*tl, frames, true);
    const int64_t first_key = 1000 * ms;
    for (int64_t i = 0; i < 60; ++i) {
      const int64_t key = first_key + i * 167 * ms;
      tonarello::queue_push(*q, speaker_event{key, 0, 1});
      tonarello::queue_push(*q, speaker_event{key + 30 * ms, d(i % 2 ? 440 : 523), 1});
    }
    tonarello::queue_push(*q, speaker_event{first_key + int64_t{60} * 167 * ms, 0, 1});
    std::vector<int16_t> buf(frames);
    std::vector<int16_t> heard;
    const int64_t period_ns = frames * 1000000000LL / 48000;
    const int64_t start = first_key + 30 * ms + open_late_ms * ms;
    for (int64_t k = 0; start + k * period_ns < first_key + int64_t{11} * 1000 * ms; ++k) {
      tonarello::timeline_fill(*tl, *q, buf.data(), buf.size(), start + k * period_ns);
      heard.insert(heard.end(), buf.begin(), buf.end());
    }
    const auto segs = support::tone_segments(heard);
    ASSERT_EQ(segs.size(), 60u);
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
      EXPECT_NEAR(segs[i].duration_ms(), 137, 0.5) << i;
      EXPECT_NEAR(segs[i + 1].start_ms() - segs[i].end_ms(), 30, 0.5) << i;
    }
    // Coming back to the score in the breaks: the last tone nearer the
    // first than the score has it.
    EXPECT_LT(segs[59].start_ms() - segs[0].start_ms(), 59 * 167.0 - 5.0);
  }
}

// A device that plays again after its server was away: nothing of what it
// held sounds while the new stream primes, the change already due when it
// anchors is heard at once, and the later ones keep their places on the
// score; without the resume, the stream would start with the change missed
// and every later one would be heard that much late.
TEST(TimelineResume, WhatWasMissedIsMissed) {
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumed" : "opened afresh");
    auto tl = std::make_unique<device_timeline>();
    auto q = std::make_unique<change_queue>();
    tonarello::timeline_init(*tl, 0.25f, 48000);
    constexpr size_t frames = 480;  // 10 ms callbacks
    tonarello::timeline_open(*tl, frames, false);
    std::vector<int16_t> buf(frames);
    // It played a tone, then the server went away with the tone on.
    int64_t now = 1000 * ms;
    tonarello::queue_push(*q, speaker_event{now, d(220), 0});
    for (int i = 0; i < 30; ++i, now += 10 * ms)
      tonarello::timeline_fill(*tl, *q, buf.data(), buf.size(), now);
    // Back three seconds later; meanwhile a tone began 300 ms ago, and it
    // ends 100 ms from now; another follows 200 ms after.
    now += 3000 * ms;
    tonarello::queue_push(*q, speaker_event{now - 300 * ms, d(440), 0});
    tonarello::queue_push(*q, speaker_event{now + 100 * ms, 0, 0});
    tonarello::queue_push(*q, speaker_event{now + 300 * ms, d(660), 0});
    tonarello::queue_push(*q, speaker_event{now + 400 * ms, 0, 0});
    if (resume) tonarello::timeline_resume(*tl);
    tonarello::timeline_open(*tl, frames, false);
    std::vector<int16_t> heard;
    tonarello::timeline_fill(*tl, *q, buf.data(), buf.size(), now);
    // Even the step's reach, which the synthesiser had already drawn.
    const bool primed_silent =
        std::all_of(buf.begin(), buf.end(), [](int16_t v) { return v == 0; });
    if (resume) {
      EXPECT_TRUE(primed_silent) << "the tone held from before sounded while the stream primed";
    }
    const int64_t anchored_ns = now + 10 * ms;
    for (now += 10 * ms; now < anchored_ns + 1500 * ms; now += 10 * ms) {
      tonarello::timeline_fill(*tl, *q, buf.data(), buf.size(), now);
      heard.insert(heard.end(), buf.begin(), buf.end());
    }
    const std::vector<support::tone_segment> segs = support::tone_segments(heard);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_NEAR(segs[0].freq_hz, 440, 5);
    EXPECT_NEAR(segs[1].freq_hz, 660, 5);
    // The second tone keeps its distance from the end of the first.
    EXPECT_NEAR(segs[1].start_ms() - segs[0].end_ms(), 200, 1);
    if (resume) {
      // From the start of the stream to where the score ends it: 100 ms
      // after the fill that anchored it, 10 ms later, plus the lead every
      // change is placed with.
      EXPECT_LE(segs[0].start_ms(), 1.0);
      EXPECT_NEAR(segs[0].duration_ms(), 100 - 10 + static_cast<double>(tl->lead_ns) / 1e6, 1);
    } else {
      EXPECT_NEAR(segs[0].duration_ms(), 400, 2) << "the old anchoring kept it whole";
    }
  }
}

// Through the cone, the stream after a resume starts with the cone at rest:
// nothing it rang with when the server went away in the middle of a tone is
// heard, before the next tone or as it starts.
TEST(TimelineResume, TheConeStartsTheNewStreamAtRest) {
  auto tl = std::make_unique<device_timeline>();
  auto q = std::make_unique<change_queue>();
  tonarello::timeline_init(*tl, 0.25f, 48000, tonarello::speaker_model::cone);
  constexpr size_t frames = 480;  // 10 ms callbacks
  tonarello::timeline_open(*tl, frames, false);
  std::vector<int16_t> buf(frames);
  int64_t now = 1000 * ms;
  tonarello::queue_push(*q, speaker_event{now, d(220), 0});
  for (int i = 0; i < 30; ++i, now += 10 * ms)
    tonarello::timeline_fill(*tl, *q, buf.data(), buf.size(), now);
  ASSERT_TRUE(std::any_of(buf.begin(), buf.end(), [](int16_t v) { return v != 0; }));
  // Back three seconds later, the old tone ended meanwhile; the next starts
  // 200 ms from now.
  now += 3000 * ms;
  tonarello::queue_push(*q, speaker_event{now - 1000 * ms, 0, 0});
  tonarello::queue_push(*q, speaker_event{now + 200 * ms, d(440), 0});
  tonarello::queue_push(*q, speaker_event{now + 400 * ms, 0, 0});
  tonarello::timeline_resume(*tl);
  tonarello::timeline_open(*tl, frames, false);
  std::vector<int16_t> heard;
  for (const int64_t until = now + 1000 * ms; now < until; now += 10 * ms) {
    tonarello::timeline_fill(*tl, *q, buf.data(), buf.size(), now);
    heard.insert(heard.end(), buf.begin(), buf.end());
  }
  size_t first_sound = 0;
  while (first_sound < heard.size() && heard[first_sound] == 0) ++first_sound;
  // The new tone, its lead and the step's reach before it.
  EXPECT_GE(static_cast<double>(first_sound), 200.0 * 48 - 2 * tonarello::synth_lookahead)
      << "sound " << first_sound / 48.0 << " ms into the new stream";
  EXPECT_LT(first_sound, heard.size()) << "the next tone is heard";
}

// The probe's tune (forty steps of 200 ms: a tone of 150 ms, each 3% above
// the one before) through a graph that pulls 2048 frames a cycle and
// reports no delay to its sink (a PipeWire null sink), away for three
// seconds from the middle of a tone, and back at a moment of the tune
// that the stream's first sample after anchoring plays: in a tone, a few
// milliseconds before its end, in a rest, just before a tone. The stream
// is silent until it is on the clock (nothing the synthesiser held from
// before sounds), and from then on it plays the tune where the clock is:
// the rest of a tone still sounding, then every later tone whole, each
// ending where the score ends it, heard the lead after its score time.
struct resume_case {
  const char* name;
  // Where the tune is when the stream anchors: ms into the step.
  int64_t into_step_ms;
};

class ResumedTune : public ::testing::TestWithParam<resume_case> {};

TEST_P(ResumedTune, IsHeardOnTheClock) {
  constexpr int64_t step_ns = 200 * ms;
  constexpr int64_t tone_ns = 150 * ms;
  constexpr int steps = 40;
  constexpr size_t frames = 2048;
  constexpr int64_t cycle_ns = int64_t{frames} * 1000000000 / 48000;
  auto tl = std::make_unique<device_timeline>();
  auto q = std::make_unique<change_queue>();
  tonarello::timeline_init(*tl, 0.25f, 48000);
  const int64_t tune_ns = 1000 * ms;
  std::vector<uint32_t> divisor(steps);
  double hz = 300;
  for (int i = 0; i < steps; ++i, hz *= 1.03) {
    divisor[i] = d(static_cast<unsigned>(hz));
    tonarello::queue_push(*q, speaker_event{tune_ns + i * step_ns, divisor[i], 0});
    tonarello::queue_push(*q, speaker_event{tune_ns + i * step_ns + tone_ns, 0, 0});
  }
  std::vector<int16_t> buf(frames);
  // The graph asks for a cycle ahead: the first cycle's report is not in.
  auto cycle = [&](int64_t at, int k) {
    tonarello::timeline_fill_timed(*tl, *q, buf.data(), buf.size(), at, k == 0 ? -1 : 0);
  };
  tonarello::timeline_open(*tl, frames, false);
  int64_t now = tune_ns - 30 * ms;
  // Away from 70 ms into step 10's tone.
  for (int k = 0; now < tune_ns + 10 * step_ns + 70 * ms; ++k, now += cycle_ns) cycle(now, k);
  // Back three seconds later, so that the stream anchors (its third cycle
  // back, a cycle after the first that reports) where the case says.
  const int64_t lead_ns = tl->lead_ns;
  const int64_t back_ns =
      tune_ns + 25 * step_ns + GetParam().into_step_ms * ms + lead_ns - 2 * cycle_ns;
  tonarello::timeline_resume(*tl);
  tonarello::timeline_open(*tl, frames, false);
  ASSERT_EQ(tl->lead_ns, lead_ns);
  std::vector<int16_t> heard;
  int64_t anchored_at = -1;  // the first sample of the cycle that anchored
  int k = 0;
  for (now = back_ns; now < tune_ns + steps * step_ns + 500 * ms; ++k, now += cycle_ns) {
    const bool anchored = tl->anchored;
    cycle(now, k);
    if (!anchored && tl->anchored) anchored_at = static_cast<int64_t>(heard.size());
    heard.insert(heard.end(), buf.begin(), buf.end());
  }
  ASSERT_EQ(anchored_at, int64_t{2 * frames}) << "anchored on another cycle than the third";
  // Sample h is heard at back_ns + h / rate (the graph reports no delay);
  // a change is heard the lead after its score time, and the first sample
  // a change may reach as it anchors (the step's reach beyond where it had
  // rendered) plays the clock's score time.
  const double reach = tonarello::synth_lookahead + 1;
  auto heard_at = [&](int64_t score_ns) {
    return static_cast<double>(score_ns + lead_ns - back_ns) * 48000 / 1e9 + reach;
  };
  const int64_t clock_ns = back_ns + 2 * cycle_ns - lead_ns;
  const std::vector<support::tone_segment> segs = support::tone_segments(heard);
  ASSERT_FALSE(segs.empty());
  const size_t first_sound = static_cast<size_t>(
      std::find_if(heard.begin(), heard.end(), [](int16_t v) { return v != 0; }) - heard.begin());
  EXPECT_GE(static_cast<double>(first_sound), heard_at(clock_ns) - reach)
      << "something sounded before the stream was on the clock";
  // The steps still sounding or to come when the stream was on the clock.
  int first = 0;
  while (tune_ns + first * step_ns + tone_ns <= clock_ns) ++first;
  ASSERT_EQ(segs.size(), static_cast<size_t>(steps - first)) << "from step " << first;
  for (size_t i = 0; i < segs.size(); ++i) {
    const int step = first + static_cast<int>(i);
    SCOPED_TRACE("step " + std::to_string(step));
    const double hz_played = 1193181.0 / divisor[static_cast<size_t>(step)];
    EXPECT_NEAR(segs[i].freq_hz, hz_played, hz_played * 0.005);
    const int64_t starts_ns = std::max(tune_ns + step * step_ns, clock_ns);
    EXPECT_NEAR(segs[i].start_sample, heard_at(starts_ns), 1.5);
    EXPECT_NEAR(segs[i].end_sample, heard_at(tune_ns + step * step_ns + tone_ns), 1.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ResumedTune,
                         ::testing::Values(resume_case{"in_a_tone", 60},
                                           resume_case{"as_a_tone_ends", 145},
                                           resume_case{"in_a_rest", 170},
                                           resume_case{"as_a_tone_begins", 198}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// What a stream asks a PipeWire graph for: the graph runs at a power of two
// (its default clock.power-of-two-quantum), so a quantum between two would
// be cut to the lower one; keys short enough to answer a key in time, a
// tune as long as a graph takes by default (clock.max-quantum 2048), so
// that it wakes seldom.
TEST(PipeWireQuantum, EachModeAsksForWhatTheGraphRuns) {
  for (bool keys : {true, false}) {
    const uint32_t q = tonarello::pipewire_quantum_for(keys);
    EXPECT_EQ(q & (q - 1), 0u) << q << " is no power of two";
    EXPECT_LE(q, 2048u);
  }
  EXPECT_LE(tonarello::pipewire_quantum_for(true) * 1000 / 48000, 11u);
  EXPECT_GE(tonarello::pipewire_quantum_for(true), 256u);
  EXPECT_EQ(tonarello::pipewire_quantum_for(false), 2048u);
}

// The PipeWire module, where no PipeWire server runs (an empty runtime
// folder, or one with the socket of a server that has gone), finds no
// device, and says so soon, so that the next module looks further. Run in
// a child of its own: its environment changes, and the sound library's
// start and end stay out of this process.
class PipeWireModule : public ::testing::TestWithParam<bool> {};

TEST_P(PipeWireModule, NoServerIsNoDevice) {
  std::string path = PROGRAM_DIR "/" AUDIO_MODULE_RELPATH;
  path.erase(path.rfind('/') + 1);
  path += audio_module_file(audio_module_kind::pipewire);
  if (access(path.c_str(), F_OK) != 0) GTEST_SKIP() << "built without libpipewire: no " << path;
  char dir[] = "/tmp/tonarello-nopw-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (GetParam()) {
      // Bound, and closed without being taken away.
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/pipewire-0", dir);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
      close(fd);
    }
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("PIPEWIRE_RUNTIME_DIR", dir, 1);
    unsetenv("PIPEWIRE_REMOTE");
    if (tonarello::pipewire_running() != GetParam()) _exit(5);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) _exit(2);
    using entry_fn = const tonarello::audio_module_api* (*)();
    auto entry = reinterpret_cast<entry_fn>(dlsym(handle, "tonarello_audio_module"));
    const tonarello::audio_module_api* api = entry ? entry() : nullptr;
    if (!api || api->version != tonarello::audio_module_version) _exit(3);
    auto device = std::make_unique<tonarello::device_state>();
    const bool opened = api->open(device.get(), 0.25f, tonarello::speaker_model::ideal, true,
                                  false) == tonarello::audio_open_result::opened;
    api->quit();
    _exit(opened ? 1 : 0);
  }
  int status = -1;
  // Well within the two seconds the module gives a server that does not
  // answer, on a busy machine too.
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    status = -1;
    usleep(10000);
  }
  if (status == -1) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  unlink((std::string(dir) + "/pipewire-0").c_str());
  rmdir(dir);
  ASSERT_NE(status, -1) << "the module was still looking for a server after 10 s";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a device opened with no server; 2: no module; 3: no api; 4, 5: no stale socket";
}

INSTANTIATE_TEST_SUITE_P(Runtime, PipeWireModule, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "stale_socket" : "empty");
                         });

}  // namespace

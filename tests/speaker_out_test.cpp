// The speaker module: changes stamped in score time and fed to every sink
// alike; the change queue between the programs and the audio callback, full
// or not; the device's timeline across a device that runs dry. (Each
// output's sink from the same changes: outputs_test.cpp.)
#include "speaker_out.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "change_queue.h"
#include "device_timeline.h"
#include "shared.h"
#include "support/wav_file.h"
#include "synth.h"

namespace {

using tonarello::change_queue;
using tonarello::device_timeline;
using tonarello::speaker_event;
using tonarello::speaker_out;

constexpr int64_t ms = 1000000;

// The shared segment is large; each test gets a fresh one.
struct segment_holder {
  segment_holder() : seg(new tonarello::shared_segment()) {}
  std::unique_ptr<tonarello::shared_segment> seg;
};

// A sink that writes down what it is given.
struct seen_change {
  int64_t at_ns;
  uint32_t divisor;
  bool keyed;
  bool operator==(const seen_change& o) const {
    return at_ns == o.at_ns && divisor == o.divisor && keyed == o.keyed;
  }
};

class notebook : public tonarello::speaker_sink {
 public:
  explicit notebook(std::vector<seen_change>& out, std::vector<int64_t>& reached)
      : out_(out), reached_(reached) {}
  void change(int64_t at_ns, uint32_t divisor, bool keyed) override {
    out_.push_back({at_ns, divisor, keyed});
  }
  void reached(int64_t at_ns) override { reached_.push_back(at_ns); }

 private:
  std::vector<seen_change>& out_;
  std::vector<int64_t>& reached_;
};

std::ostream& operator<<(std::ostream& os, const seen_change& c) {
  return os << "{" << c.at_ns / 1e6 << " ms, divisor " << c.divisor << (c.keyed ? ", keyed" : "")
            << "}";
}

// --- score time ----------------------------------------------------------------

// One call of the program, at now_ms on the clock.
struct call {
  enum kind { sound, nosound, delay, key, child } what;
  double now_ms;
  unsigned arg = 0;  // Hz, ms; for a key, the arrival time in ms
};

struct stamping_case {
  const char* name;
  std::vector<call> calls;
  std::vector<seen_change> expected;
};

uint32_t d(unsigned hz) { return tonarello::speaker_divisor(hz); }
int64_t at_ms(double m) { return static_cast<int64_t>(m * ms); }

class SpeakerStamps : public ::testing::TestWithParam<stamping_case> {};

TEST_P(SpeakerStamps, ChangesLandWhereTheWaitsPutThem) {
  segment_holder h;
  std::vector<seen_change> seen;
  std::vector<int64_t> reached;
  speaker_out spk(h.seg->speaker);
  spk.add(std::make_unique<notebook>(seen, reached));
  for (const call& c : GetParam().calls) {
    switch (c.what) {
      case call::sound:
        spk.set(c.arg, at_ms(c.now_ms));
        break;
      case call::nosound:
        spk.set(0, at_ms(c.now_ms));
        break;
      case call::delay:
        spk.delay(c.arg, at_ms(c.now_ms));
        break;
      case call::key:
        spk.key_read(at_ms(c.arg));
        break;
      case call::child:
        spk.break_chain();
        break;
    }
  }
  EXPECT_EQ(seen, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpeakerStamps,
    ::testing::Values(
        stamping_case{"a late wake-up leaves no trace",
                      {{call::sound, 0, 440},
                       {call::delay, 0, 100},
                       {call::sound, 107.0, 330},  // woken 7 ms late
                       {call::delay, 107.1, 50},
                       {call::nosound, 151.0}},  // on time again
                      {{0, d(440), false}, {at_ms(100), d(330), false}, {at_ms(150), 0, false}}},
        stamping_case{"a key's changes count from its arrival",
                      {{call::key, 520, 500},  // read 20 ms after it came
                       {call::nosound, 520.5},
                       {call::sound, 521, 261},
                       {call::delay, 521, 30},
                       {call::sound, 553, 293}},
                      {{at_ms(500), d(261), true}, {at_ms(530), d(293), true}}},
        // A note key's 30 ms break and 110 ms tone, for keys that came
        // together (one read, one stamp) and for one typed during the waits
        // of the note before: each note begins where the one before ended.
        stamping_case{"keys read together play one after another",
                      {{call::key, 520, 500},
                       {call::nosound, 520},
                       {call::delay, 520, 30},
                       {call::sound, 530, 261},
                       {call::delay, 530, 110},
                       {call::key, 640.2, 500},  // the same read's next key
                       {call::nosound, 640.3},
                       {call::delay, 640.3, 30},
                       {call::sound, 670.1, 293},
                       {call::delay, 670.1, 110},
                       {call::key, 780.4, 610},  // typed during those waits
                       {call::nosound, 780.5},
                       {call::delay, 780.5, 30},
                       {call::sound, 810.2, 329},
                       {call::delay, 810.2, 110},
                       {call::key, 1400, 1390},  // typed after a pause
                       {call::nosound, 1400.1}},
                      {{at_ms(530), d(261), true},
                       {at_ms(640), 0, true},
                       {at_ms(670), d(293), true},
                       {at_ms(780), 0, true},
                       {at_ms(810), d(329), true},
                       {at_ms(1390), 0, true}}},
        stamping_case{
            "after a child program the clock is now",
            {{call::sound, 0, 440}, {call::delay, 0, 100}, {call::child, 0}, {call::nosound, 2000}},
            {{0, d(440), false}, {at_ms(2000), 0, false}}},
        stamping_case{"a wait left long ago no longer counts",
                      {{call::delay, 0, 10}, {call::sound, 400, 440}},
                      {{at_ms(400), d(440), false}}},
        stamping_case{"what the timer cannot sound, and repeats, change nothing",
                      {{call::nosound, 0},  // silent already
                       {call::sound, 1, 18},
                       {call::sound, 2, 1},
                       {call::sound, 3, 4000},
                       {call::sound, 4, 4001},  // the same divisor, 298
                       {call::sound, 5, 4010},  // the next one, 297
                       {call::sound, 6, 18},    // leaves 4010 sounding
                       {call::nosound, 7},
                       {call::nosound, 8}},
                      {{at_ms(3), 298, false}, {at_ms(5), 297, false}, {at_ms(7), 0, false}}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(SpeakerStamps, EveryWaitTellsTheSinksHowFarTheScoreHasGone) {
  segment_holder h;
  std::vector<seen_change> seen;
  std::vector<int64_t> reached;
  speaker_out spk(h.seg->speaker);
  spk.add(std::make_unique<notebook>(seen, reached));
  spk.delay(90, 0);
  spk.delay(700, at_ms(93));
  spk.delay(20, at_ms(791));
  EXPECT_EQ(reached, (std::vector<int64_t>{at_ms(90), at_ms(790), at_ms(810)}));
}

// --- the change queue ------------------------------------------------------------

std::vector<speaker_event> drain(change_queue& q) {
  std::vector<speaker_event> out;
  speaker_event e;
  while (tonarello::queue_peek(q, e)) {
    out.push_back(e);
    tonarello::queue_pop(q);
  }
  return out;
}

struct queue_case {
  const char* name;
  int pushed;  // changes pushed before the consumer looks
  // The last one pushed is silence; every other alternates two pitches.
  size_t expected_taken;
};

class ChangeQueue : public ::testing::TestWithParam<queue_case> {};

TEST_P(ChangeQueue, KeepsOrderAndNeverLosesTheLatestState) {
  auto q = std::make_unique<change_queue>();
  const int n = GetParam().pushed;
  for (int i = 0; i < n; ++i) {
    const uint32_t divisor = i == n - 1 ? 0 : (i % 2 ? 2711 : 4560);
    tonarello::queue_push(*q, speaker_event{i * ms, divisor, 0});
  }
  ASSERT_TRUE(tonarello::queue_valid(*q));
  const std::vector<speaker_event> got = drain(*q);
  ASSERT_EQ(got.size(), GetParam().expected_taken);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1].at_ns, got[i].at_ns) << i;
  // The speaker ends as it was last set: silent, at the last change's time.
  EXPECT_EQ(got.back().divisor, 0u);
  EXPECT_EQ(got.back().at_ns, (n - 1) * ms);
  EXPECT_TRUE(tonarello::queue_empty(*q));
}

constexpr int cap = static_cast<int>(change_queue::capacity);

INSTANTIATE_TEST_SUITE_P(Table, ChangeQueue,
                         ::testing::Values(queue_case{"few", 10, 10},
                                           queue_case{"exactly_full", cap, cap},
                                           queue_case{"one_over", cap + 1, cap + 1},
                                           queue_case{"far_over", 3 * cap + 7, cap + 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeQueueOverflow, ChangesAfterTheOverflowIsTakenFollowIt) {
  auto q = std::make_unique<change_queue>();
  for (int i = 0; i < cap + 5; ++i) tonarello::queue_push(*q, speaker_event{i * ms, 100, 0});
  // The consumer looks at the overflow slot; before it takes it the
  // producer replaces it: the newer change must not be lost.
  std::vector<speaker_event> got;
  speaker_event e;
  for (int i = 0; i < cap; ++i) {
    ASSERT_TRUE(tonarello::queue_peek(*q, e));
    tonarello::queue_pop(*q);
  }
  ASSERT_TRUE(tonarello::queue_peek(*q, e));
  EXPECT_EQ(e.at_ns, (cap + 4) * ms);
  tonarello::queue_push(*q, speaker_event{(cap + 10) * ms, 0, 0});
  tonarello::queue_pop(*q);
  got = drain(*q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].divisor, 0u);
  EXPECT_EQ(got[0].at_ns, (cap + 10) * ms);
  // Back to the queue proper, in order.
  tonarello::queue_push(*q, speaker_event{(cap + 20) * ms, 300, 0});
  tonarello::queue_push(*q, speaker_event{(cap + 21) * ms, 0, 0});
  got = drain(*q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].divisor, 300u);
  EXPECT_EQ(got[1].divisor, 0u);
}

TEST(ChangeQueueOverflow, DamagedQueuesAreRefused) {
  auto q = std::make_unique<change_queue>();
  tonarello::queue_push(*q, speaker_event{0, 100, 0});
  ASSERT_TRUE(tonarello::queue_valid(*q));
  q->head.store(q->tail.load() + change_queue::capacity + 1);
  EXPECT_FALSE(tonarello::queue_valid(*q)) << "more pending than it holds";
  q = std::make_unique<change_queue>();
  q->overflow_seq.store(3);
  EXPECT_FALSE(tonarello::queue_valid(*q)) << "overflow slot caught half-written";
  q = std::make_unique<change_queue>();
  tonarello::queue_push(*q, speaker_event{0, 70000, 0});
  EXPECT_FALSE(tonarello::queue_valid(*q)) << "a divisor the timer cannot hold";
}

// --- the device's timeline ------------------------------------------------------

// A device that plays `frames` at a time at 48 kHz, asking for each buffer
// as it starts the one before; it can run dry: a callback `late_ns` late
// makes it play silence until the callback's samples arrive, and every
// later sample then plays that much later. Records when each sample was
// heard.
struct simulated_device {
  uint32_t frames = 256;
  int64_t start_ns = 1000 * ms;
  std::vector<int16_t> heard;
  std::vector<int64_t> heard_at_ns;  // per sample
  int64_t play_ns = 0;               // when the next sample plays

  void run(device_timeline& tl, change_queue& q, int64_t until_ns, int64_t late_at_ns,
           int64_t late_ns) {
    std::vector<int16_t> buf(frames);
    // The first callback primes the buffer; playing begins with the next.
    int64_t callback_ns = start_ns;
    play_ns = start_ns + samples_ns(frames);
    bool late_done = false;
    while (callback_ns < until_ns) {
      int64_t at = callback_ns;
      if (!late_done && callback_ns >= late_at_ns) {
        at += late_ns;
        late_done = true;
        // The device ran dry: silence until these samples come.
        if (at > play_ns) play_ns = at;
      }
      tonarello::timeline_fill(tl, q, buf.data(), buf.size(), at);
      for (size_t i = 0; i < buf.size(); ++i) {
        heard.push_back(buf[i]);
        heard_at_ns.push_back(play_ns + samples_ns(static_cast<int64_t>(i)));
      }
      // The next request comes as this buffer starts to play.
      callback_ns = play_ns;
      play_ns += samples_ns(frames);
      if (at > callback_ns) callback_ns = at;
    }
  }
  static int64_t samples_ns(int64_t n) { return n * 1000000000 / 48000; }
};

struct underrun_case {
  const char* name;
  uint32_t frames;
  int64_t late_ns;
};

class DeviceTimeline : public ::testing::TestWithParam<underrun_case> {};

// A tune of tones and rests; after the device runs dry once, every tone
// that follows is still heard where the score puts it, at the same latency
// as the tones before.
TEST_P(DeviceTimeline, AnUnderrunShiftsNoLaterTone) {
  auto tl = std::make_unique<device_timeline>();
  auto q = std::make_unique<change_queue>();
  tonarello::timeline_init(*tl, 0.25f, 48000);
  tonarello::timeline_open(*tl, GetParam().frames, false);
  simulated_device dev;
  dev.frames = GetParam().frames;
  // Score: 440 Hz for 80 ms, 20 ms rest, repeated, from 1.1 s on.
  std::vector<int64_t> onsets_ns;
  for (int i = 0; i < 40; ++i) {
    const int64_t at = dev.start_ns + 100 * ms + i * (100 * ms);
    onsets_ns.push_back(at);
    tonarello::queue_push(*q, speaker_event{at, d(i % 2 ? 440 : 330), 0});
    tonarello::queue_push(*q, speaker_event{at + 80 * ms, 0, 0});
  }
  const int64_t late_at = dev.start_ns + 1500 * ms;
  dev.run(*tl, *q, dev.start_ns + 4300 * ms, late_at, GetParam().late_ns);
  const std::vector<support::tone_segment> segs = support::tone_segments(dev.heard);
  ASSERT_EQ(segs.size(), onsets_ns.size());
  // Latency of each onset: when it was heard against its score time.
  std::vector<double> latency_ms;
  for (const auto& s : segs) {
    const size_t i = static_cast<size_t>(s.start_sample);
    latency_ms.push_back(static_cast<double>(dev.heard_at_ns[i]) / 1e6);
  }
  for (size_t i = 0; i < latency_ms.size(); ++i)
    latency_ms[i] -= static_cast<double>(onsets_ns[i]) / 1e6;
  const double before = latency_ms[2];
  for (size_t i = 0; i < latency_ms.size(); ++i) {
    const int64_t onset = onsets_ns[i];
    // The tones that were already placed when the device ran dry, and those
    // of the (up to two) windows in which the gap is measured, may be late.
    const int64_t period_ns = simulated_device::samples_ns(GetParam().frames);
    const int64_t window_ns = std::max<int64_t>(8 * period_ns, tonarello::timeline_window_ns);
    if (onset > late_at - 100 * ms && onset < late_at + 2 * window_ns + 100 * ms) continue;
    EXPECT_NEAR(latency_ms[i], before, 1.0) << "tone " << i;
  }
  EXPECT_EQ(tl->underruns, GetParam().late_ns > 3 * ms ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceTimeline,
                         ::testing::Values(underrun_case{"keys_no_gap", 256, 0},
                                           underrun_case{"keys_30ms_gap", 256, 30 * ms},
                                           underrun_case{"tune_no_gap", 2048, 0},
                                           underrun_case{"tune_160ms_gap", 2048, 160 * ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sound server that changes how far ahead it asks for samples: from some
// moment on its requests come later by up to two buffers, while what it
// plays does not move (it held that much more). Nothing ran dry, so no tone
// may move and none may be cut short: not the ones after the change, and not
// the last one, during which it came.
struct request_shift_case {
  const char* name;
  uint32_t frames;
  int64_t shift_ns;
};

class DeviceTimelineRequests : public ::testing::TestWithParam<request_shift_case> {};

TEST_P(DeviceTimelineRequests, LateRequestsWithoutAGapMoveNoTone) {
  const uint32_t frames = GetParam().frames;
  auto tl = std::make_unique<device_timeline>();
  auto q = std::make_unique<change_queue>();
  tonarello::timeline_init(*tl, 0.25f, 48000);
  tonarello::timeline_open(*tl, frames, false);
  auto samples_ns = [](int64_t n) { return n * 1000000000 / 48000; };
  const int64_t start_ns = 1000 * ms;
  // Score: 80 ms tones with 20 ms rests, then a last tone of 500 ms.
  struct tone {
    int64_t at_ns, duration_ns;
  };
  std::vector<tone> score;
  score.reserve(31);
  for (int64_t i = 0; i < 30; ++i) score.push_back({start_ns + 100 * ms + i * 100 * ms, 80 * ms});
  score.push_back({start_ns + 3100 * ms, 500 * ms});
  for (size_t i = 0; i < score.size(); ++i) {
    tonarello::queue_push(*q, speaker_event{score[i].at_ns, d(i % 2 ? 440 : 330), 0});
    tonarello::queue_push(*q, speaker_event{score[i].at_ns + score[i].duration_ns, 0, 0});
  }
  // The device plays sample s at play0 + s / rate and asks for each buffer
  // three buffers ahead; from shift_from_ns on (within the rests, and again
  // during the last tone), it asks shift_ns later.
  const int64_t play0_ns = start_ns + samples_ns(int64_t{3} * frames);
  std::vector<int16_t> heard;
  std::vector<int16_t> buf(frames);
  for (int64_t i = 0;; ++i) {
    int64_t at = play0_ns + samples_ns((i - 3) * frames);
    const bool shifted =
        (at > start_ns + 1500 * ms && at < start_ns + 2200 * ms) || at > start_ns + 3300 * ms;
    if (shifted) at += GetParam().shift_ns;
    if (at > start_ns + 4000 * ms) break;
    tonarello::timeline_fill(*tl, *q, buf.data(), buf.size(), at);
    heard.insert(heard.end(), buf.begin(), buf.end());
  }
  const std::vector<support::tone_segment> segs = support::tone_segments(heard);
  ASSERT_EQ(segs.size(), score.size());
  const double latency_ms = segs[0].start_ms() - static_cast<double>(score[0].at_ns) / 1e6;
  for (size_t i = 0; i < segs.size(); ++i) {
    EXPECT_NEAR(segs[i].start_ms() - static_cast<double>(score[i].at_ns) / 1e6, latency_ms, 1.0)
        << "tone " << i;
    EXPECT_NEAR(segs[i].duration_ms(), static_cast<double>(score[i].duration_ns) / 1e6, 1.0)
        << "tone " << i;
  }
  EXPECT_EQ(tl->underruns, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceTimelineRequests,
    ::testing::Values(request_shift_case{"tune_one_buffer", 2048, 2048 * ms / 48},
                      request_shift_case{"tune_one_and_a_half_buffers", 2048, 3072 * ms / 48}),
    [](const auto& info) { return std::string(info.param.name); });

// What the timeline says is heard decides when the screen may go on and
// when the device may close: it must never claim a sound heard before the
// device has played it, whatever the sound server holds, or the end of a
// tune is cut off. A server that holds `server_ns` asks for each callback
// that much before it plays it, after a first burst that fills it.
struct hold_case {
  const char* name;
  uint32_t frames;
  int64_t server_ns;  // 0: one callback
};

class DeviceTimelineHeard : public ::testing::TestWithParam<hold_case> {};

TEST_P(DeviceTimelineHeard, NothingIsTakenForHeardBeforeItPlays) {
  const uint32_t frames = GetParam().frames;
  auto samples_ns = [](int64_t n) { return n * 1000000000 / 48000; };
  const int64_t period_ns = samples_ns(frames);
  const int64_t held_ns = std::max(GetParam().server_ns, period_ns);
  const int64_t burst = (held_ns + period_ns - 1) / period_ns;
  auto tl = std::make_unique<device_timeline>();
  auto q = std::make_unique<change_queue>();
  tonarello::timeline_init(*tl, 0.25f, 48000);
  tonarello::timeline_open(*tl, frames, false, GetParam().server_ns);
  const int64_t open_ns = 1000 * ms;
  // A tone from 200 ms to 700 ms after the device opened; its end is what
  // a program waits to have been heard before it closes the device.
  const int64_t end_ns = open_ns + 700 * ms;
  tonarello::queue_push(*q, speaker_event{open_ns + 200 * ms, d(440), 0});
  tonarello::queue_push(*q, speaker_event{end_ns, 0, 0});
  const int64_t play0_ns = open_ns + 1 * ms;
  std::vector<int16_t> heard;
  std::vector<int16_t> buf(frames);
  int64_t taken_for_heard_ns = -1;
  for (int64_t k = 0; taken_for_heard_ns < 0 && k < 2000; ++k) {
    const int64_t at = k < burst ? open_ns + k * 10000 : play0_ns + k * period_ns - held_ns;
    tonarello::timeline_fill(*tl, *q, buf.data(), buf.size(), at);
    heard.insert(heard.end(), buf.begin(), buf.end());
    if (at - tl->heard_lag_ns >= end_ns) taken_for_heard_ns = at;
  }
  const std::vector<support::tone_segment> segs = support::tone_segments(heard);
  ASSERT_EQ(segs.size(), 1u);
  ASSERT_NEAR(segs[0].duration_ms(), 500, 1);
  const double played_ns = static_cast<double>(play0_ns) + segs[0].end_sample * 1e9 / 48000;
  ASSERT_GE(taken_for_heard_ns, 0);
  EXPECT_GE(static_cast<double>(taken_for_heard_ns), played_ns)
      << "the end was taken for heard before it played";
  // Cautious, but not by more than a callback and the server's buffer.
  EXPECT_LE(static_cast<double>(taken_for_heard_ns), played_ns + period_ns + held_ns + 2 * ms);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceTimelineHeard,
                         ::testing::Values(hold_case{"tune_one_callback", 2048, 0},
                                           hold_case{"tune_server_holds_four", 2048, 171 * ms},
                                           hold_case{"keys_server_holds_10ms", 256, 10 * ms},
                                           hold_case{"keys_graph_cycle", 128, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A full queue at the device: a burst of changes longer than the queue
// holds, ending in silence, leaves the device silent.
TEST(DeviceTimelineQueue, AnOverflowingBurstEndsInSilence) {
  auto tl = std::make_unique<device_timeline>();
  auto q = std::make_unique<change_queue>();
  tonarello::timeline_init(*tl, 0.25f, 48000);
  tonarello::timeline_open(*tl, 256, false);
  simulated_device dev;
  for (int i = 0; i < 3 * cap; ++i)
    tonarello::queue_push(*q, speaker_event{dev.start_ns + 50 * ms + i * ms / 10,
                                            i == 3 * cap - 1 ? 0 : d(300 + i % 7), 0});
  dev.run(*tl, *q, dev.start_ns + 700 * ms, INT64_MAX, 0);
  ASSERT_GT(dev.heard.size(), 2000u);
  for (size_t i = dev.heard.size() - 2000; i < dev.heard.size(); ++i)
    ASSERT_EQ(dev.heard[i], 0) << "still sounding at sample " << i;
  EXPECT_TRUE(tonarello::queue_empty(*q));
}

// The synthesiser renders at the rate it is given: a browser's 44.1 kHz
// context hears the same pitch.
TEST(DeviceTimelineRate, PitchHoldsAtAnyRate) {
  for (uint32_t rate : {44100u, 48000u}) {
    auto s = std::make_unique<tonarello::synth_state>();
    tonarello::synth_reset(*s, 0.25f, rate);
    tonarello::synth_change(*s, 30.0, d(440));
    std::vector<int16_t> x(rate);
    tonarello::synth_render(*s, x.data(), x.size());
    const std::vector<double> zc = support::zero_crossings(x.data() + 1000, x.size() - 2000, 4000);
    ASSERT_GT(zc.size(), 100u);
    const double hz = (zc.size() - 1) / 2.0 / ((zc.back() - zc.front()) / rate);
    EXPECT_NEAR(hz, tonarello::speaker_freq_hz(440), 0.05) << rate;
  }
}

}  // namespace

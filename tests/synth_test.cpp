// The speaker synthesiser measured from its output: pitches, where tones
// start and stop, phase across pitch changes, the spectrum against a naive
// square wave, identical output however the timeline is cut up or copied,
// and the WAV files that carry it.
#include "synth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sound/recorder.h"
#include "support/wav_file.h"

namespace {

using tonarello::speaker_freq_hz;
using tonarello::synth_lookahead;
using tonarello::synth_state;

constexpr float kAmplitude = 0.25f;  // what the console uses
constexpr double kLevel = kAmplitude * 32767.0;
constexpr double kRate = tonarello::sample_rate_hz;

struct Change {
  double pos;
  unsigned freq_hz;
};

double half_period(unsigned hz) { return kRate / (2 * speaker_freq_hz(hz)); }

// A synthesiser on the heap: the state is large, as it carries its queue.
class Synth : public ::testing::Test {
 protected:
  void SetUp() override { tonarello::synth_reset(*s_, kAmplitude); }

  std::vector<int16_t> render(size_t count) {
    std::vector<int16_t> out(count);
    tonarello::synth_render(*s_, out.data(), count);
    return out;
  }

  // Places the whole script, then renders it at once.
  std::vector<int16_t> play(const std::vector<Change>& script, size_t count) {
    for (const Change& c : script)
      tonarello::synth_change(*s_, c.pos, tonarello::speaker_divisor(c.freq_hz));
    return render(count);
  }

  void expect_chunked_and_copied_alike(tonarello::speaker_model model);

  std::unique_ptr<synth_state> s_ = std::make_unique<synth_state>();
};

std::vector<double> crossings(const std::vector<int16_t>& x) {
  return support::zero_crossings(x.data(), x.size(), kLevel / 2);
}

// ---------------------------------------------------------------------------
// Pitch

struct PitchCase {
  unsigned requested_hz;
};

class SynthPitch : public Synth, public ::testing::WithParamInterface<PitchCase> {};

// The timer rounds its divisor down, so the speaker is sharp of the request
// by up to 0.2 Hz at 600 Hz; the tolerance below is a fraction of that.
TEST_P(SynthPitch, ToneSoundsTheTimerFrequencyWithSymmetricLevels) {
  const unsigned hz = GetParam().requested_hz;
  const std::vector<int16_t> x = play({{10.0, hz}}, size_t{2} * 48000);
  const std::vector<double> c = crossings(x);
  ASSERT_GE(c.size(), 60u);
  const double half = (c.back() - c.front()) / static_cast<double>(c.size() - 1);
  const double measured_hz = kRate / (2 * half);
  EXPECT_NEAR(measured_hz, speaker_freq_hz(hz), 2e-6 * speaker_freq_hz(hz) + 1e-4);
  // Every half-period is the same length: no jitter from sample rounding
  // (the crossings are read to about 0.05 sample).
  for (size_t i = 1; i < c.size(); ++i) ASSERT_NEAR(c[i] - c[i - 1], half, 0.1) << "at " << i;

  // Up and down by the same amount, so no offset. Where the edges do not
  // overlap the tops are flat, on the requested level.
  if (half < 2 * synth_lookahead) return;
  std::vector<int16_t> high;
  std::vector<int16_t> low;
  for (int16_t v : x) (v > 0 ? high : low).push_back(v);
  ASSERT_FALSE(high.empty());
  ASSERT_FALSE(low.empty());
  const auto middle = [](std::vector<int16_t>& v) {
    return v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  };
  std::nth_element(high.begin(), middle(high), high.end());
  std::nth_element(low.begin(), middle(low), low.end());
  EXPECT_NEAR(high[high.size() / 2], kLevel, 0.5);
  EXPECT_EQ(high[high.size() / 2], -low[low.size() / 2]);
}

INSTANTIATE_TEST_SUITE_P(Table, SynthPitch,
                         ::testing::Values(PitchCase{19}, PitchCase{110}, PitchCase{123},
                                           PitchCase{261}, PitchCase{440}, PitchCase{587},
                                           PitchCase{600}, PitchCase{1000}, PitchCase{4000},
                                           // A divisor of 0 counts as 65536.
                                           PitchCase{2000000}),
                         [](const auto& info) {
                           return std::to_string(info.param.requested_hz) + "Hz";
                         });

TEST(SpeakerFreq, LimitsOfTheTimer) {
  EXPECT_EQ(speaker_freq_hz(0), 0.0);
  EXPECT_EQ(speaker_freq_hz(18), 0.0);  // the divisor would need 17 bits
  EXPECT_DOUBLE_EQ(speaker_freq_hz(19), 1193181.0 / 62799);
  EXPECT_DOUBLE_EQ(speaker_freq_hz(1193181), 1193181.0);
  EXPECT_DOUBLE_EQ(speaker_freq_hz(1193182), 1193181.0 / 65536);
}

// ---------------------------------------------------------------------------
// Start and stop

struct BoundaryCase {
  const char* name;
  double start;
  double stop;
  unsigned freq_hz;
  // The half-height crossings are read to about 0.05 sample; a stop within
  // a sample of a toggle merges with its edge, so only where it is within
  // a sample can be told.
  double tolerance = 0.1;
  size_t rendered_before = 0;  // samples rendered before the tone is placed
  double expected_start = -1;  // when it differs from start
};

class SynthBoundary : public Synth, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(SynthBoundary, ToneStartsAndStopsWhereAsked) {
  const BoundaryCase& bc = GetParam();
  std::vector<int16_t> x = render(bc.rendered_before);
  tonarello::synth_change(*s_, bc.start, tonarello::speaker_divisor(bc.freq_hz));
  tonarello::synth_change(*s_, bc.stop, tonarello::speaker_divisor(0));
  const std::vector<int16_t> rest = render(static_cast<size_t>(bc.stop) + 2000 - x.size());
  x.insert(x.end(), rest.begin(), rest.end());
  const double start = bc.expected_start >= 0 ? bc.expected_start : bc.start;

  const std::vector<support::tone_segment> tones = support::tone_segments(x);
  ASSERT_EQ(tones.size(), 1u);
  EXPECT_NEAR(tones[0].start_sample, start, bc.tolerance);
  EXPECT_NEAR(tones[0].end_sample, bc.stop, bc.tolerance);
  EXPECT_NEAR(tones[0].freq_hz, speaker_freq_hz(bc.freq_hz), 1e-4 * bc.freq_hz);
  // The first edge rises.
  EXPECT_GT(x[static_cast<size_t>(start) + 3], kLevel / 2);

  // Nothing at all outside the reach of the two edges.
  for (size_t i = 0; i < x.size(); ++i) {
    if (i > start - synth_lookahead && i < bc.stop + synth_lookahead) continue;
    ASSERT_EQ(x[i], 0) << "at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SynthBoundary,
    ::testing::Values(
        BoundaryCase{"WholePositions", 1000.0, 9000.0, 440},
        BoundaryCase{"QuarterSample", 1000.25, 9000.75, 440},
        BoundaryCase{"HalfSample", 1000.5, 9000.5, 261},
        BoundaryCase{"JustBelowASample", 1000.999, 20000.001, 110},
        // The stop lands on the slope of the toggle's edge.
        BoundaryCase{"StopJustAfterAToggle", 1000.0, 1000.0 + 200 * half_period(600) + 0.28, 600,
                     1.0},
        BoundaryCase{"StopMidHalfPeriod", 1000.0, 1000.0 + 200.5 * half_period(600), 600},
        // Placed too late for its position: it moves to the first sample
        // that can still change.
        BoundaryCase{"PlacedLate", 500.0, 9000.0, 440, 0.1, 1000, 1000.0 + synth_lookahead}),
    [](const ::testing::TestParamInfo<BoundaryCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Pitch changes

struct PitchChangeCase {
  unsigned from_hz;
  unsigned to_hz;
  double gone;  // how much of the half-period has passed at the change
};

class SynthPitchChange : public Synth, public ::testing::WithParamInterface<PitchChangeCase> {};

// The straddling half-period is the elapsed part of the old one and the
// remaining part of the new one; a restart of the wave at the change, or a
// reset of its phase, makes it longer, and a gap makes silence.
TEST_P(SynthPitchChange, PhaseCarriesOverWithoutABreak) {
  const PitchChangeCase& pc = GetParam();
  const double start = 500.3;
  const double h1 = half_period(pc.from_hz);
  const double h2 = half_period(pc.to_hz);
  const double change = start + (40 + pc.gone) * h1;
  const double stop = change + 40 * h2;
  const std::vector<int16_t> x =
      play({{start, pc.from_hz}, {change, pc.to_hz}, {stop, 0}}, static_cast<size_t>(stop) + 500);

  const std::vector<double> c = crossings(x);
  // 40 toggles at the old pitch and 40 at the new one before the stop. A
  // reset of the phase would lengthen the straddling interval by `gone` of
  // a half-period, several samples; the crossings are read to 0.05 sample.
  ASSERT_EQ(c.size(), 80u);
  for (size_t i = 1; i < 40; ++i) ASSERT_NEAR(c[i] - c[i - 1], h1, 0.1) << "old, " << i;
  EXPECT_NEAR(c[40] - c[39], pc.gone * h1 + (1 - pc.gone) * h2, 0.1);
  for (size_t i = 41; i < c.size(); ++i) ASSERT_NEAR(c[i] - c[i - 1], h2, 0.1) << "new, " << i;

  // No silence anywhere in between: two tones meeting at the change.
  const std::vector<support::tone_segment> tones = support::tone_segments(x);
  ASSERT_EQ(tones.size(), 2u);
  EXPECT_NEAR(tones[0].start_sample, start, 0.1);
  EXPECT_EQ(tones[0].end_sample, tones[1].start_sample);
  EXPECT_NEAR(tones[0].end_sample, change, 0.2);
  EXPECT_NEAR(tones[1].end_sample, stop, 0.1);
  EXPECT_NEAR(tones[0].freq_hz, speaker_freq_hz(pc.from_hz), 1e-4 * pc.from_hz);
  EXPECT_NEAR(tones[1].freq_hz, speaker_freq_hz(pc.to_hz), 1e-4 * pc.to_hz);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SynthPitchChange,
    ::testing::Values(PitchChangeCase{164, 196, 0.5}, PitchChangeCase{196, 164, 0.5},
                      PitchChangeCase{261, 246, 0.1}, PitchChangeCase{246, 261, 0.9},
                      PitchChangeCase{110, 587, 0.3}, PitchChangeCase{587, 110, 0.7}),
    [](const auto& info) {
      const PitchChangeCase& pc = info.param;
      return "From" + std::to_string(pc.from_hz) + "HzTo" + std::to_string(pc.to_hz) + "HzAt" +
             std::to_string(std::lround(pc.gone * 100)) + "PercentOfAHalfPeriod";
    });

// Changes the speaker ignores leave the output as it would be without them,
// sample for sample.
TEST_F(Synth, IgnoredChangesChangeNothing) {
  const std::vector<Change> base = {{100.5, 4000}, {5000.25, 330}, {12000.0, 0}};
  const std::vector<int16_t> expected = play(base, 16000);
  struct Extra {
    const char* name;
    Change change;
    bool ignored;
  };
  const Extra extras[] = {
      {"same pitch again", {3000.7, 4000}, true},
      {"same divisor (298)", {3000.7, 4001}, true},
      {"next divisor (297), as a control", {3000.7, 4010}, false},
      {"silence while silent", {14000.0, 0}, true},
  };
  for (const Extra& e : extras) {
    tonarello::synth_reset(*s_, kAmplitude);
    std::vector<Change> script = base;
    script.push_back(e.change);
    std::sort(script.begin(), script.end(),
              [](const Change& a, const Change& b) { return a.pos < b.pos; });
    const std::vector<int16_t> x = play(script, 16000);
    if (e.ignored)
      EXPECT_EQ(x, expected) << e.name;
    else
      EXPECT_NE(x, expected) << e.name;
  }
  // A divisor the timer cannot hold is no change either.
  tonarello::synth_reset(*s_, kAmplitude);
  tonarello::synth_change(*s_, base[0].pos, tonarello::speaker_divisor(base[0].freq_hz));
  tonarello::synth_change(*s_, 3000.7, 70000);
  for (size_t i = 1; i < base.size(); ++i)
    tonarello::synth_change(*s_, base[i].pos, tonarello::speaker_divisor(base[i].freq_hz));
  EXPECT_EQ(render(16000), expected) << "divisor 70000";
}

// Cut in the middle of a tone with changes still pending (as a recording is
// cut back to where its player died), the timeline is silent from the cut
// and goes on from there as a fresh one would: a later tone is placed and
// sounds exactly as on a timeline that was silent all along.
TEST_F(Synth, ACutTimelineGoesOnSilentAndSound) {
  play({{100.0, 440}, {9000.0, 330}, {20000.0, 0}}, 6000);
  ASSERT_EQ(tonarello::synth_pending(*s_), 2);
  tonarello::synth_cut(*s_, 4000);
  EXPECT_TRUE(tonarello::synth_state_valid(*s_));
  EXPECT_EQ(tonarello::synth_rendered(*s_), 4000);
  EXPECT_EQ(tonarello::synth_pending(*s_), 0);
  const std::vector<int16_t> silence = render(2000);
  EXPECT_EQ(std::count(silence.begin(), silence.end(), 0), 2000);
  const std::vector<int16_t> after = play({{7000.3, 523}, {9500.0, 0}}, 4000);

  tonarello::synth_reset(*s_, kAmplitude);
  const std::vector<int16_t> fresh = play({{7000.3, 523}, {9500.0, 0}}, 10000);
  EXPECT_TRUE(std::equal(after.begin(), after.end(), fresh.begin() + 6000));
}

// A tone above the Nyquist frequency has no harmonic left once band-limited.
TEST_F(Synth, ToneAboveNyquistIsSilent) {
  const std::vector<int16_t> x = play({{100.0, 30000}, {5000.0, 0}}, 6000);
  EXPECT_EQ(std::count(x.begin(), x.end(), 0), static_cast<long>(x.size()));
}

// At full scale the ringing of each edge goes past the 16-bit range; it must
// be clipped, not wrapped round to the other sign.
TEST_F(Synth, FullScaleClipsInsteadOfWrapping) {
  tonarello::synth_reset(*s_, 1.0f);
  const std::vector<int16_t> x = play({{100.0, 440}}, 48000);
  const std::vector<double> c = support::zero_crossings(x.data(), x.size(), 16384);
  ASSERT_GT(c.size(), 100u);
  EXPECT_EQ(*std::max_element(x.begin(), x.end()), 32767);
  EXPECT_EQ(*std::min_element(x.begin(), x.end()), -32768);
  // Between crossings the sign holds: a wrapped sample would flip it.
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    const int sign = x[static_cast<size_t>((c[i] + c[i + 1]) / 2)] > 0 ? 1 : -1;
    for (size_t n = static_cast<size_t>(c[i]) + 2; n + 1 < c[i + 1]; ++n)
      ASSERT_EQ(x[n] > 0 ? 1 : -1, sign) << "at " << n;
  }
}

// When more changes are waiting than the queue holds, the speaker still ends
// up as it was last asked to be.
TEST_F(Synth, FullQueueKeepsTheLastChange) {
  for (unsigned last : {0u, 523u}) {
    tonarello::synth_reset(*s_, kAmplitude);
    const int n = tonarello::synth_max_pending + 10;
    for (int i = 0; i < n; ++i)
      tonarello::synth_change(*s_, 100.0 + 50.0 * i, tonarello::speaker_divisor(i % 2 ? 440 : 0));
    tonarello::synth_change(*s_, 100.0 + 50.0 * n, tonarello::speaker_divisor(last));
    EXPECT_EQ(tonarello::synth_pending(*s_), tonarello::synth_max_pending);
    const std::vector<int16_t> x = render(100 + 50 * static_cast<size_t>(n) + 48000);
    const std::vector<int16_t> tail(x.end() - 24000, x.end());
    if (last == 0) {
      EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), 24000);
    } else {
      const std::vector<double> c = crossings(tail);
      ASSERT_GT(c.size(), 10u);
      EXPECT_NEAR(kRate * (c.size() - 1) / (2 * (c.back() - c.front())), speaker_freq_hz(last),
                  0.01);
    }
    EXPECT_TRUE(tonarello::synth_state_valid(*s_));
  }
}

// ---------------------------------------------------------------------------
// One timeline however it is rendered

// A tune-like script: pitch changes, rests, changes close together and a
// high tone whose edges overlap.
std::vector<Change> busy_script() {
  std::vector<Change> script;
  double pos = 37.4;
  const unsigned pitches[] = {123, 164, 196, 0, 220, 196, 246, 0, 4000, 261, 261, 587, 0, 110};
  for (int round = 0; round < 3; ++round) {
    for (unsigned hz : pitches) {
      script.push_back({pos, hz});
      pos += 913.37 + 7 * hz % 1000;
    }
    script.push_back({pos, 440});
    script.push_back({pos + 0.3, 441});
    script.push_back({pos + 1.1, 0});
    pos += 2000;
  }
  return script;
}

// Rendering in chunks, placing each change only just before it is needed
// (as an audio callback does), and moving the state to other memory with a
// plain byte copy half-way (as a child program takes over the shared
// timeline), must give the samples of rendering it all at once.
// Through the cone too, whose filters' state goes with the rest.
TEST_F(Synth, ChunkedAndCopiedRenderingIsIdentical) {
  for (const tonarello::speaker_model model :
       {tonarello::speaker_model::ideal, tonarello::speaker_model::cone}) {
    SCOPED_TRACE(model == tonarello::speaker_model::cone ? "cone" : "ideal");
    tonarello::synth_reset(*s_, kAmplitude, tonarello::sample_rate_hz, model);
    expect_chunked_and_copied_alike(model);
  }
}

void Synth::expect_chunked_and_copied_alike(tonarello::speaker_model model) {
  const std::vector<Change> script = busy_script();
  // Past the last change by as long as the cone takes to come to rest.
  const size_t total = static_cast<size_t>(script.back().pos) + 20000;
  const std::vector<int16_t> expected = play(script, total);

  const std::vector<std::vector<size_t>> patterns = {{1}, {7, 1, 480}, {1023}, {48, 13, 2, 999}};
  for (const std::vector<size_t>& pattern : patterns) {
    auto state = std::make_unique<synth_state>();
    tonarello::synth_reset(*state, kAmplitude, tonarello::sample_rate_hz, model);
    std::vector<int16_t> x;
    size_t placed = 0;
    size_t turn = 0;
    bool copied = false;
    while (x.size() < total) {
      const size_t n = std::min(pattern[turn++ % pattern.size()], total - x.size());
      const double reach = static_cast<double>(x.size() + n) + synth_lookahead;
      while (placed < script.size() && script[placed].pos < reach) {
        tonarello::synth_change(*state, script[placed].pos,
                                tonarello::speaker_divisor(script[placed].freq_hz));
        ++placed;
      }
      std::vector<int16_t> chunk(n);
      tonarello::synth_render(*state, chunk.data(), n);
      x.insert(x.end(), chunk.begin(), chunk.end());
      ASSERT_TRUE(tonarello::synth_state_valid(*state)) << "after " << x.size();
      if (!copied && x.size() >= total / 2) {
        auto copy = std::make_unique<synth_state>();
        std::memcpy(static_cast<void*>(copy.get()), state.get(), sizeof(synth_state));
        std::memset(static_cast<void*>(state.get()), 0xa5, sizeof(synth_state));
        state = std::move(copy);
        copied = true;
      }
    }
    ASSERT_EQ(x.size(), expected.size());
    size_t first_difference = 0;
    while (first_difference < x.size() && x[first_difference] == expected[first_difference])
      ++first_difference;
    EXPECT_EQ(first_difference, x.size()) << "pattern starting " << pattern[0];
  }
}

// A state from memory another process wrote is accepted only if rendering
// from it is safe and meaningful.
TEST_F(Synth, ValidityCheckRejectsDamagedStates) {
  play({{100.0, 440}, {30000.0, 220}, {40000.0, 0}}, 20000);
  ASSERT_TRUE(tonarello::synth_state_valid(*s_));
  struct Damage {
    const char* name;
    void (*apply)(synth_state&);
  };
  const Damage damages[] = {
      {"pending count", [](synth_state& s) { s.pending_count = tonarello::synth_max_pending + 1; }},
      {"pending first", [](synth_state& s) { s.pending_first = tonarello::synth_max_pending; }},
      {"pending position", [](synth_state& s) { s.pending[s.pending_first].pos = NAN; }},
      {"pending order",
       [](synth_state& s) {
         s.pending[(s.pending_first + 1) % tonarello::synth_max_pending].pos = 20100.0;
       }},
      {"divisor", [](synth_state& s) { s.divisor = 70000; }},
      {"level", [](synth_state& s) { s.level = 1.0f; }},
      {"toggle far behind", [](synth_state& s) { s.phase_origin -= 1e6; }},
      {"half-period", [](synth_state& s) { s.half_period_samples = 0.001; }},
      {"residue outside the edges",
       [](synth_state& s) {
         s.dirty_end = s.rendered;
         s.ring[0] = 5.0f;
       }},
      {"rendered", [](synth_state& s) { s.rendered = -1; }},
      {"speaker model",
       [](synth_state& s) { s.speaker = static_cast<tonarello::speaker_model>(2); }},
      {"cone state", [](synth_state& s) { s.cone[3] = NAN; }},
      {"a ringing cone on the ideal speaker", [](synth_state& s) { s.cone[0] = 1.0; }},
  };
  for (const Damage& d : damages) {
    synth_state damaged;
    std::memcpy(static_cast<void*>(&damaged), s_.get(), sizeof damaged);
    d.apply(damaged);
    EXPECT_FALSE(tonarello::synth_state_valid(damaged)) << d.name;
  }
}

// ---------------------------------------------------------------------------
// Spectrum

struct AliasCase {
  unsigned freq_hz;
};

class SynthAliases : public Synth, public ::testing::WithParamInterface<AliasCase> {};

// Harmonics above the Nyquist frequency fold back between the real ones; a
// square wave that switches on whole samples is full of them. The measure is
// the power of everything that is not a harmonic, 20 Hz to 5 kHz, against
// the fundamental, over 5.5 s.
TEST_P(SynthAliases, FarCleanerThanANaiveSquare) {
  const unsigned hz = GetParam().freq_hz;
  const double f = speaker_freq_hz(hz);
  const double start = 10.3;
  const size_t n = size_t{1} << 18;
  const size_t skip = 100;
  const std::vector<int16_t> x = play({{start, hz}}, n + skip);
  const std::vector<double> band_limited(x.begin() + skip, x.end());
  std::vector<double> naive(n);
  const double level = std::round(kLevel);
  for (size_t i = 0; i < n; ++i) {
    const double halves = std::floor((static_cast<double>(i + skip) - start) * 2 * f / kRate);
    naive[i] = std::fmod(halves, 2.0) == 0 ? level : -level;
  }
  const double bl_db = support::non_harmonic_db(band_limited, f);
  const double naive_db = support::non_harmonic_db(naive, f);
  std::printf("[ aliases  ] %u Hz: band-limited %.1f dB, naive %.1f dB\n", hz, bl_db, naive_db);
  EXPECT_LT(bl_db, -80.0);
  EXPECT_LT(bl_db, naive_db - 40.0);
}

INSTANTIATE_TEST_SUITE_P(Table, SynthAliases,
                         ::testing::Values(AliasCase{110}, AliasCase{164}, AliasCase{261},
                                           AliasCase{392}, AliasCase{440}, AliasCase{523},
                                           AliasCase{587}, AliasCase{600}),
                         [](const auto& info) {
                           return std::to_string(info.param.freq_hz) + "Hz";
                         });

// ---------------------------------------------------------------------------
// The cone

struct ConeCase {
  uint32_t rate_hz;
  unsigned freq_hz;
};

class SynthCone : public Synth, public ::testing::WithParamInterface<ConeCase> {};

// Through the cone a steady tone's odd harmonics stand to its fundamental as
// a square wave's through the model's two analog filters do; the ideal
// speaker's, as a bare square's, which the measure tells from them at either
// end of the key chart. At the device's rate and at a browser's.
TEST_P(SynthCone, HarmonicsFollowTheModelsFilters) {
  const ConeCase c = GetParam();
  const double hz = speaker_freq_hz(c.freq_hz);
  const size_t from = c.rate_hz / 10;  // the cone's start is over by then
  const size_t count = c.rate_hz * 2 / 5;
  double worst[2] = {0, 0};
  for (const tonarello::speaker_model model :
       {tonarello::speaker_model::cone, tonarello::speaker_model::ideal}) {
    tonarello::synth_reset(*s_, kAmplitude, c.rate_hz, model);
    const std::vector<int16_t> x = play({{30.7, c.freq_hz}}, from + count);
    const std::vector<double> off =
        support::cone_harmonics_off_db(x.data() + from, count, hz, c.rate_hz);
    double& w = worst[model == tonarello::speaker_model::cone ? 0 : 1];
    for (double db : off) w = std::max(w, std::abs(db));
    if (model != tonarello::speaker_model::cone) continue;
    for (size_t i = 0; i < off.size(); ++i) {
      EXPECT_LE(std::abs(off[i]), 1.5) << "harmonic " << 2 * i + 3 << " off by " << off[i];
    }
  }
  std::printf("[ cone     ] %u Hz at %u Hz: harmonics within %.2f dB of the model (ideal: %.2f)\n",
              c.freq_hz, c.rate_hz, worst[0], worst[1]);
  if (c.freq_hz < 150 || c.freq_hz > 500) {
    EXPECT_GT(worst[1], 2.0) << "the measure tells them apart";
  }
}

INSTANTIATE_TEST_SUITE_P(Chart, SynthCone,
                         ::testing::Values(ConeCase{48000, 116}, ConeCase{48000, 261},
                                           ConeCase{48000, 554}, ConeCase{44100, 116},
                                           ConeCase{44100, 554}),
                         [](const auto& info) {
                           return std::to_string(info.param.freq_hz) + "HzAt" +
                                  std::to_string(info.param.rate_hz);
                         });

// The cone rings on after the speaker falls silent, then comes to rest: its
// state all zero and the samples exact zero, so that a long silence costs no
// filtering. At every rate the synthesiser takes, its filters stay stable.
TEST_F(Synth, ConeRingsOnAndComesToRest) {
  for (const uint32_t rate :
       {tonarello::synth_min_rate_hz, 44100u, 48000u, tonarello::synth_max_rate_hz}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    tonarello::synth_reset(*s_, kAmplitude, rate, tonarello::speaker_model::cone);
    const double stop = rate / 5.0;
    const std::vector<int16_t> x = play({{30.7, 554}, {stop, 0}}, rate);
    const size_t quiet_from = static_cast<size_t>(stop) + size_t{2} * synth_lookahead;
    int rings = 0;
    for (size_t i = quiet_from; i < quiet_from + rate / 200; ++i)
      rings = std::max(rings, std::abs(int{x[i]}));
    EXPECT_GT(rings, 20) << "in the 5 ms past the edge's own reach";
    int peak = 0;
    for (int16_t v : x) peak = std::max(peak, std::abs(int{v}));
    EXPECT_LT(peak, 3 * kLevel);
    const size_t rest_from = static_cast<size_t>(stop) + rate / 10;
    for (size_t i = rest_from; i < x.size(); ++i) ASSERT_EQ(x[i], 0) << "sample " << i;
    for (double v : s_->cone) EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(tonarello::synth_state_valid(*s_));
  }
}

// ---------------------------------------------------------------------------
// The length of a tune

// The closing tune is 94 s long. After that many half-periods each edge is
// still where the start and the timer frequency put it; the time to render
// it all is printed.
TEST_F(Synth, LongToneKeepsItsPhase) {
  const size_t total = size_t{94} * 48000;
  const double start = 123.45;
  tonarello::synth_change(*s_, start, tonarello::speaker_divisor(587));
  std::vector<int16_t> x(total);
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t done = 0; done < total; done += 480)
    tonarello::synth_render(*s_, x.data() + done, std::min<size_t>(480, total - done));
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("[ render   ] 94 s at 587 Hz in 10 ms chunks: %.1f ms\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count());

  // Crossing k is toggle k + 1. Each crossing is read to about 0.05
  // sample, so blocks of them are averaged; a drift as small as one part
  // in 10^8 per toggle would show at the end.
  const std::vector<double> c = crossings(x);
  const double h = half_period(587);
  ASSERT_GT(c.size(), 100000u);
  for (size_t from : {size_t{0}, c.size() / 2, c.size() - 1000}) {
    double offset = 0;
    for (size_t k = from; k < from + 1000; ++k)
      offset += c[k] - (start + static_cast<double>(k + 1) * h);
    EXPECT_NEAR(offset / 1000, 0.0, 0.002) << "crossings from " << from;
  }
}

// ---------------------------------------------------------------------------
// Tone segments of a tune, as the end-to-end tests read recordings

// The accuracy the end-to-end tests rely on when they read a recorded tune:
// tones that follow each other with and without rests, short and long, the
// same pitch twice across a rest, and semitone steps.
TEST_F(Synth, ToneSegmentsRecoverATune) {
  struct Token {
    unsigned freq_hz;  // 0: rest
    double duration_ms;
  };
  const Token tune[] = {{123, 90}, {164, 90},  {196, 700}, {0, 20},    {220, 400}, {261, 80},
                        {246, 80}, {261, 80},  {0, 10},    {293, 200}, {0, 10},    {293, 200},
                        {276, 50}, {587, 100}, {110, 150}, {0, 30},    {554, 50}};
  // A switch from or to silence is found to 0.1 sample, or 1.5 when it
  // falls on one of the wave's edges (not predictable here); a change of
  // pitch to 0.2 sample.
  struct Expected {
    double start, end;
    unsigned freq_hz;
    double start_tolerance, end_tolerance;
  };
  std::vector<Change> script;
  std::vector<Expected> expected;
  double pos = 1000.0;
  bool after_tone = false;
  for (const Token& t : tune) {
    script.push_back({pos, t.freq_hz});
    const double end = pos + t.duration_ms * 48.0;
    if (t.freq_hz) {
      if (after_tone) expected.back().end_tolerance = 0.2;
      expected.push_back({pos, end, t.freq_hz, after_tone ? 0.2 : 0.1, 1.5});
    }
    after_tone = t.freq_hz != 0;
    pos = end;
  }
  script.push_back({pos, 0});
  const std::vector<int16_t> x = play(script, static_cast<size_t>(pos) + 2000);

  const std::vector<support::tone_segment> tones = support::tone_segments(x);
  ASSERT_EQ(tones.size(), expected.size());
  for (size_t i = 0; i < tones.size(); ++i) {
    const Expected& e = expected[i];
    EXPECT_NEAR(tones[i].start_sample, e.start, e.start_tolerance) << "tone " << i;
    EXPECT_NEAR(tones[i].end_sample, e.end, e.end_tolerance) << "tone " << i;
    const double f = speaker_freq_hz(e.freq_hz);
    EXPECT_NEAR(tones[i].freq_hz, f, 2e-4 * f) << "tone " << i;
  }
  EXPECT_NEAR(tones[2].duration_ms(), 700.0, 0.03);
}

// ---------------------------------------------------------------------------
// WAV files

class WavFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/synth_test_XXXXXX.wav";
    fd_ = mkstemps(name, 4);
    ASSERT_GE(fd_, 0);
    path_ = name;
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }

  static std::vector<int16_t> ramp(size_t n, int first) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(first + 977 * static_cast<int>(i));
    return v;
  }

  int fd_ = -1;
  std::string path_;
};

// A program and its child append to one file through one shared offset, and
// the header is brought up to date in between without moving that offset.
TEST_F(WavFile, ParentAndChildAppendToOneFile) {
  const std::vector<int16_t> a = ramp(30000, -32768);
  const std::vector<int16_t> b = ramp(7, 5);
  const std::vector<int16_t> c = ramp(100001, 12);
  ASSERT_TRUE(tonarello::wav_begin(fd_));
  ASSERT_TRUE(tonarello::wav_append(fd_, a.data(), a.size()));
  ASSERT_TRUE(tonarello::wav_write_sizes(fd_, a.size()));
  EXPECT_EQ(support::read_wav(path_), a);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = tonarello::wav_append(fd_, b.data(), b.size()) &&
                    tonarello::wav_write_sizes(fd_, a.size() + b.size());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(tonarello::wav_append(fd_, c.data(), c.size()));
  ASSERT_TRUE(tonarello::wav_write_sizes(fd_, a.size() + b.size() + c.size()));

  std::vector<int16_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  EXPECT_EQ(support::read_wav(path_), all);
}

TEST_F(WavFile, ReaderRejectsAHeaderThatDisagreesWithTheFile) {
  const std::vector<int16_t> a = ramp(1000, 0);
  ASSERT_TRUE(tonarello::wav_begin(fd_));
  ASSERT_TRUE(tonarello::wav_append(fd_, a.data(), a.size()));
  // Not finished: the header still says empty.
  EXPECT_THROW(support::read_wav(path_), std::runtime_error);
  ASSERT_TRUE(tonarello::wav_write_sizes(fd_, a.size() - 1));
  EXPECT_THROW(support::read_wav(path_), std::runtime_error);
  ASSERT_TRUE(tonarello::wav_write_sizes(fd_, a.size()));
  EXPECT_EQ(support::read_wav(path_).size(), a.size());
  EXPECT_THROW(support::read_wav(path_ + ".missing"), std::runtime_error);
}

void on_signal(int /*signo*/) {}

// Writes into a pipe that a slow reader drains while signals keep
// interrupting the writer: every interrupted or partial write must be
// resumed, and the bytes arrive complete and in order.
TEST(WavAppend, SurvivesInterruptedAndShortWrites) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_flags = 0;  // no restart: a blocked write returns early
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  std::vector<unsigned char> received;
  std::thread reader([&] {
    unsigned char buf[3000];
    for (;;) {
      const ssize_t r = read(p[0], buf, sizeof buf);
      if (r <= 0) break;
      received.insert(received.end(), buf, buf + r);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::atomic<bool> done{false};
  const pthread_t writer = pthread_self();
  std::thread signaller([&] {
    while (!done) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  std::vector<int16_t> samples(400000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7919);
  const bool ok = tonarello::wav_append(p[1], samples.data(), samples.size());
  done = true;
  signaller.join();
  close(p[1]);
  reader.join();
  close(p[0]);
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_TRUE(ok);
  ASSERT_EQ(received.size(), 2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const int16_t v = static_cast<int16_t>(received[2 * i] | received[2 * i + 1] << 8);
    ASSERT_EQ(v, samples[i]) << "sample " << i;
  }
}

}  // namespace

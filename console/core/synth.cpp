#include "synth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace tonarello {
namespace {

constexpr int taps = 2 * synth_lookahead;
constexpr uint32_t ring_mask = synth_ring_samples - 1;
static_assert((synth_ring_samples & ring_mask) == 0, "the ring is indexed with a mask");

// Sub-sample resolution of the step table. With linear interpolation between
// neighbouring phases the step is off by at most about 1e-6 of its height,
// far below what 16-bit output can show.
constexpr int phases = 512;

// Cutoff of the band-limiting filter, as a fraction of the sample rate. An
// alias can only land below 5 kHz, where a square wave's aliases are heard,
// from a harmonic above 43 kHz, deep in the filter's stopband. What passes
// the transition band (up to about 25.6 kHz with this window and length)
// folds back above 22 kHz.
constexpr double cutoff = 0.45;

constexpr double pi = 3.14159265358979323846;

// Four-term Blackman-Harris window over [0, 1]: sidelobes 92 dB down.
double window_at(double x) {
  return 0.35875 - 0.48829 * std::cos(2 * pi * x) + 0.14128 * std::cos(4 * pi * x) -
         0.01168 * std::cos(6 * pi * x);
}

// The windowed sinc impulse at t samples from the edge, t in [-L, L].
double impulse_at(double t) {
  const double x = 2 * cutoff * t;
  const double sinc = x == 0 ? 1.0 : std::sin(pi * x) / (pi * x);
  return 2 * cutoff * sinc * window_at((t + synth_lookahead) / taps);
}

// The band-limited unit step minus 1, at t = k - L + j / phases samples from
// the edge: residue[j][k]. An edge moves the level at once, at the first
// sample it touches, and its residue brings the samples before the end of
// the step back to it. An edge at fractional position p touches the 2L
// samples from floor(p - L) + 1 on, all at the same phase j, so one edge
// reads two adjacent rows of the table.
struct step_table {
  float residue[phases + 1][taps];

  step_table() {
    // The step is the running integral of the impulse, by Simpson's rule over
    // each table interval, normalised so that it rises from 0 to 1. The
    // impulse is even, so the step is built up to its midpoint and mirrored:
    // it crosses one half exactly at the edge, and rising and falling edges
    // are exact mirror images, so the wave carries no offset.
    constexpr int half = synth_lookahead * phases;
    const double h = 1.0 / phases;
    auto integrate = [&](int m) {
      const double t = -synth_lookahead + m * h;
      return (impulse_at(t) + 4 * impulse_at(t + h / 2) + impulse_at(t + h)) * h / 6;
    };
    double area = 0;
    for (int m = 0; m < half; ++m) area += integrate(m);
    const double norm = 0.5 / area;
    auto store = [&](int fine, double step) {
      // fine = k * phases + j. Row `phases` is row 0 one tap later, so a
      // fine position that starts a tap also ends the previous one there.
      const int k = fine / phases;
      const int j = fine % phases;
      if (k < taps) residue[j][k] = static_cast<float>(step - 1.0);
      if (j == 0 && k > 0) residue[phases][k - 1] = static_cast<float>(step - 1.0);
    };
    double sum = 0;
    store(0, 0.0);
    store(2 * half, 1.0);
    for (int m = 0; m < half; ++m) {
      sum += integrate(m);
      const double step = m + 1 == half ? 0.5 : sum * norm;
      store(m + 1, step);
      if (m + 1 < half) store(2 * half - (m + 1), 1.0 - step);
    }
  }
};

const step_table& table() {
  static const step_table t;
  return t;
}

double half_period_for(uint32_t rate_hz, uint32_t divisor) {
  return static_cast<double>(rate_hz) * divisor / (2.0 * pit_clock_hz);
}

int16_t to_pcm(float v) {
  // Clamped first, so the conversion is always defined; then rounded to
  // nearest, halves away from zero, the same for either sign.
  v = std::min(32767.0f, std::max(-32768.0f, v));
  return static_cast<int16_t>(v >= 0 ? v + 0.5f : v - 0.5f);
}

// The cone's filters at a rate: each third-order Butterworth filter as a
// first-order section and a second-order one (Q = 1), made by the bilinear
// transform with the cutoff prewarped, so that the digital filter has the
// analog one's response at the cutoff and stays within 0.25 dB of it up to
// 5 kHz at 44.1 kHz and above. A rate too low for the low-pass's cutoff
// (below 9556 Hz) has it at the band-limiting's cutoff instead, so that it
// stays a low-pass. The coefficients are worked out for each rendering (two
// tangents), so that the state carries none.
struct cone_filter {
  double hp1_b0, hp1_a1;
  double hp2_b0, hp2_a1, hp2_a2;
  double lp1_b0, lp1_a1;
  double lp2_b0, lp2_a1, lp2_a2;
  double s[6];

  explicit cone_filter(const synth_state& synth) {
    const double rate = synth.rate_hz;
    const double kh = std::tan(pi * cone_high_pass_hz / rate);
    const double kl = std::tan(pi * std::min(cone_low_pass_hz, cutoff * rate) / rate);
    hp1_b0 = 1 / (kh + 1);
    hp1_a1 = (kh - 1) / (kh + 1);
    const double nh = 1 / (1 + kh + kh * kh);
    hp2_b0 = nh;
    hp2_a1 = 2 * (kh * kh - 1) * nh;
    hp2_a2 = (1 - kh + kh * kh) * nh;
    lp1_b0 = kl / (kl + 1);
    lp1_a1 = (kl - 1) / (kl + 1);
    const double nl = 1 / (1 + kl + kl * kl);
    lp2_b0 = kl * kl * nl;
    lp2_a1 = 2 * (kl * kl - 1) * nl;
    lp2_a2 = (1 - kl + kl * kl) * nl;
    std::memcpy(s, synth.cone, sizeof s);
  }
  void store(synth_state& synth) const { std::memcpy(synth.cone, s, sizeof s); }

  double step(double x) {
    // High-pass, first order: b = b0 (1, -1).
    double y = hp1_b0 * x + s[0];
    s[0] = -hp1_b0 * x - hp1_a1 * y;
    x = y;
    // High-pass, second order: b = b0 (1, -2, 1).
    y = hp2_b0 * x + s[1];
    s[1] = -2 * hp2_b0 * x - hp2_a1 * y + s[2];
    s[2] = hp2_b0 * x - hp2_a2 * y;
    x = y;
    // Low-pass, first order: b = b0 (1, 1).
    y = lp1_b0 * x + s[3];
    s[3] = lp1_b0 * x - lp1_a1 * y;
    x = y;
    // Low-pass, second order: b = b0 (1, 2, 1).
    y = lp2_b0 * x + s[4];
    s[4] = 2 * lp2_b0 * x - lp2_a1 * y + s[5];
    s[5] = lp2_b0 * x - lp2_a2 * y;
    return y;
  }

  // Where what the cone still rings with is far below what 16-bit output
  // can show, its state is put to rest, so that a long silence costs no
  // filtering.
  void settle() {
    constexpr double quiet = 1e-3;
    if (std::all_of(std::begin(s), std::end(s), [](double v) { return std::fabs(v) < quiet; }))
      std::fill(std::begin(s), std::end(s), 0.0);
  }
  bool at_rest() const {
    return std::all_of(std::begin(s), std::end(s), [](double v) { return v == 0; });
  }
};

// Where the first sample an edge at p touches lies: floor(p - L) + 1.
int64_t first_touched(double p) {
  return static_cast<int64_t>(std::floor(p - synth_lookahead)) + 1;
}

// Moves the wave to new_level at p, as a band-limited step. Samples from
// synth.rendered on take level + residue, so the jump is folded into the level
// at once and the residue corrects the samples before p.
void draw_edge(synth_state& synth, double p, float new_level) {
  const float height = new_level - synth.level;
  synth.level = new_level;
  if (height == 0) return;
  const int64_t n0 = first_touched(p);
  const double u = (static_cast<double>(n0) - p + synth_lookahead) * phases;
  int j = static_cast<int>(std::floor(u));
  if (j < 0) j = 0;
  if (j > phases - 1) j = phases - 1;
  float frac = static_cast<float>(u - j);
  if (frac > 1) frac = 1;
  if (frac < 0) frac = 0;
  const float* a = table().residue[j];
  const float* b = table().residue[j + 1];
  // Samples already handed out cannot be corrected; only a change placed
  // against the rules reaches them.
  int k = 0;
  if (n0 < synth.rendered)
    k = static_cast<int>(synth.rendered - n0 < taps ? synth.rendered - n0 : taps);
  // In at most two straight runs, where the ring wraps, so that the loops
  // vectorise.
  while (k < taps) {
    const int slot = static_cast<int>(static_cast<uint64_t>(n0 + k) & ring_mask);
    const int run = std::min(taps - k, synth_ring_samples - slot);
    float* r = synth.ring + slot;
    const float* ak = a + k;
    const float* bk = b + k;
    for (int i = 0; i < run; ++i) r[i] += height * (ak[i] + frac * (bk[i] - ak[i]));
    k += run;
  }
  if (n0 + taps > synth.dirty_end) synth.dirty_end = n0 + taps;
}

double next_toggle(const synth_state& synth) {
  return synth.phase_origin +
         static_cast<double>(synth.next_toggle_index) * synth.half_period_samples;
}

// Where the oldest pending change is placed; there must be one.
double next_change(const synth_state& synth) { return synth.pending[synth.pending_first].pos; }

// The samples from synth.rendered towards stop where edges still ring (the
// ring's dirty part), each the level with the residue of the edges before,
// as shape gives it out; the ring is cleared behind. Returns where it
// stopped, o moved on past what it wrote.
template <class Shape>
int64_t render_ringing(synth_state& synth, int16_t*& o, int64_t stop, Shape shape) {
  int64_t n = synth.rendered;
  const int64_t dirty_stop = synth.dirty_end < stop ? synth.dirty_end : stop;
  while (n < dirty_stop) {
    const int slot = static_cast<int>(static_cast<uint64_t>(n) & ring_mask);
    const int run = static_cast<int>(std::min<int64_t>(dirty_stop - n, synth_ring_samples - slot));
    float* r = synth.ring + slot;
    for (int i = 0; i < run; ++i) {
      o[i] = shape(synth.level + r[i]);
      r[i] = 0;
    }
    o += run;
    n += run;
  }
  return n;
}

// The samples from synth.rendered to stop, where no edge is drawn, as
// drawn: the level with the residue of the edges before. Returns where the
// output goes on.
int16_t* render_ideal(synth_state& synth, int16_t* o, int64_t stop) {
  int64_t n = render_ringing(synth, o, stop, [](float x) { return to_pcm(x); });
  const int16_t flat = to_pcm(synth.level);
  for (; n < stop; ++n) *o++ = flat;
  return o;
}

// The same samples through the cone.
int16_t* render_cone(synth_state& synth, int16_t* o, int64_t stop) {
  cone_filter cone(synth);
  int64_t n = render_ringing(synth, o, stop,
                             [&cone](float x) { return to_pcm(static_cast<float>(cone.step(x))); });
  const double level = synth.level;
  // A silent speaker whose cone has come to rest gives zeros; it is looked
  // at every few samples, so that the filtering stops soon after the cone
  // does.
  constexpr int64_t settle_every = 64;
  while (n < stop) {
    if (level == 0 && cone.at_rest()) {
      std::fill(o, o + (stop - n), int16_t{0});
      o += stop - n;
      break;
    }
    const int64_t run = std::min(stop - n, settle_every);
    for (int64_t i = 0; i < run; ++i) o[i] = to_pcm(static_cast<float>(cone.step(level)));
    o += run;
    n += run;
    if (level == 0) cone.settle();
  }
  cone.store(synth);
  return o;
}

void draw_toggle(synth_state& synth) {
  const double p = next_toggle(synth);
  ++synth.next_toggle_index;
  draw_edge(synth, p, -synth.level);
}

void draw_change(synth_state& synth, const synth_pending_change& c) {
  if (c.divisor == synth.divisor) return;
  const double half = c.divisor ? half_period_for(synth.rate_hz, c.divisor) : 0.0;
  // Above Nyquist every harmonic would be removed by the band-limiting,
  // fundamental included: such a tone is silence, and toggling at sub-sample
  // intervals would only cost time.
  const bool audible = c.divisor != 0 && half >= 1.0;
  if (!audible) {
    synth.toggling = 0;
    draw_edge(synth, c.pos, 0.0f);
  } else if (!synth.toggling) {
    synth.toggling = 1;
    synth.half_period_samples = half;
    synth.phase_origin = c.pos;
    synth.next_toggle_index = 1;
    draw_edge(synth, c.pos, synth.peak_level);
  } else {
    // The part of the current half-period already gone carries over to the
    // new one, so the wave goes on without a jump in phase.
    const double last = synth.phase_origin + static_cast<double>(synth.next_toggle_index - 1) *
                                                 synth.half_period_samples;
    double gone = (c.pos - last) / synth.half_period_samples;
    if (gone < 0) gone = 0;
    if (gone > 1) gone = 1;
    synth.half_period_samples = half;
    synth.phase_origin = c.pos - gone * half;
    synth.next_toggle_index = 1;
  }
  synth.divisor = c.divisor;
}

}  // namespace

bool speaker_model_named(const char* word, speaker_model& model) {
  if (std::strcmp(word, "ideal") == 0) {
    model = speaker_model::ideal;
  } else if (std::strcmp(word, "cone") == 0) {
    model = speaker_model::cone;
  } else {
    return false;
  }
  return true;
}

uint32_t speaker_divisor(unsigned requested_hz) {
  if (requested_hz <= 18) return 0;
  const unsigned d = pit_clock_hz / requested_hz;
  return d == 0 ? 65536 : d;
}

unsigned speaker_tone_hz(uint32_t divisor) {
  if (divisor == 0) return 0;
  // 65536 is the divisor of every tone above the timer clock.
  if (divisor >= 65536) return pit_clock_hz + 1;
  return pit_clock_hz / (divisor + 1) + 1;
}

double speaker_freq_hz(unsigned requested_hz) {
  const uint32_t d = speaker_divisor(requested_hz);
  return d == 0 ? 0.0 : static_cast<double>(pit_clock_hz) / d;
}

void synth_reset(synth_state& synth, float amplitude, uint32_t rate_hz, speaker_model speaker) {
  table();  // built here rather than in the first audio callback
  if (!(amplitude >= 0)) amplitude = 0;
  if (amplitude > 1) amplitude = 1;
  // Zero is the empty, silent timeline in every field.
  std::memset(static_cast<void*>(&synth), 0, sizeof synth);
  synth.rate_hz = std::min(synth_max_rate_hz, std::max(synth_min_rate_hz, rate_hz));
  synth.peak_level = amplitude * 32767.0f;
  synth.speaker = speaker == speaker_model::cone ? speaker_model::cone : speaker_model::ideal;
}

void synth_cut(synth_state& synth, int64_t at) {
  const uint32_t rate_hz = synth.rate_hz;
  const float peak_level = synth.peak_level;
  const speaker_model speaker = synth.speaker;
  std::memset(static_cast<void*>(&synth), 0, sizeof synth);
  synth.rate_hz = rate_hz;
  synth.peak_level = peak_level;
  synth.speaker = speaker;
  synth.rendered = at > 0 ? at : 0;
  synth.dirty_end = synth.rendered;
}

void synth_rest_cone(synth_state& synth) {
  std::fill(std::begin(synth.cone), std::end(synth.cone), 0.0);
}

int64_t synth_rendered(const synth_state& synth) { return synth.rendered; }

int synth_pending(const synth_state& synth) { return static_cast<int>(synth.pending_count); }

void synth_change(synth_state& synth, double pos, uint32_t divisor) {
  if (divisor > 65536) return;
  if (divisor == synth.last_divisor) return;
  const double earliest = static_cast<double>(synth.rendered) + synth_lookahead;
  if (!(pos >= earliest)) pos = earliest;  // also catches NaN
  // Far enough for any run of the programs, near enough that sample
  // indices stay exact in a double.
  constexpr double latest = 1e15;
  if (pos > latest) pos = latest;
  uint32_t last =
      (synth.pending_first + synth.pending_count + synth_max_pending - 1) % synth_max_pending;
  if (synth.pending_count > 0 && pos < synth.pending[last].pos) pos = synth.pending[last].pos;
  if (synth.pending_count == static_cast<uint32_t>(synth_max_pending)) {
    synth.pending[last] = synth_pending_change{pos, divisor};
  } else {
    last = (synth.pending_first + synth.pending_count) % synth_max_pending;
    synth.pending[last] = synth_pending_change{pos, divisor};
    ++synth.pending_count;
  }
  synth.last_divisor = divisor;
}

void synth_render(synth_state& synth, int16_t* out, size_t count) {
  const int64_t end = synth.rendered + static_cast<int64_t>(count);
  constexpr double never = HUGE_VAL;
  while (synth.rendered < end) {
    // Draw every edge that reaches the next sample, in order of position; a
    // change at the same place as a toggle goes first, since it sets the
    // toggles that follow it.
    double toggle_pos = synth.toggling ? next_toggle(synth) : never;
    double change_pos = synth.pending_count ? next_change(synth) : never;
    const double reach = static_cast<double>(synth.rendered) + synth_lookahead;
    while (toggle_pos < reach || change_pos < reach) {
      if (change_pos <= toggle_pos) {
        draw_change(synth, synth.pending[synth.pending_first]);
        synth.pending_first = (synth.pending_first + 1) % synth_max_pending;
        --synth.pending_count;
      } else {
        draw_toggle(synth);
      }
      toggle_pos = synth.toggling ? next_toggle(synth) : never;
      change_pos = synth.pending_count ? next_change(synth) : never;
    }
    // Up to the first sample the next edge touches, the output is settled.
    const double next = toggle_pos < change_pos ? toggle_pos : change_pos;
    int64_t stop = end;
    if (next != never && first_touched(next) < stop) stop = first_touched(next);

    out = synth.speaker == speaker_model::cone ? render_cone(synth, out, stop)
                                               : render_ideal(synth, out, stop);
    synth.rendered = stop;
  }
}

bool synth_state_valid(const synth_state& synth) {
  if (synth.rate_hz < synth_min_rate_hz || synth.rate_hz > synth_max_rate_hz) return false;
  const float peak = synth.peak_level;
  if (!(peak >= 0 && peak <= 32767.0f)) return false;
  if (!(synth.level == 0 || synth.level == peak || synth.level == -peak)) return false;
  if (synth.rendered < 0 || synth.rendered > static_cast<int64_t>(1e15)) return false;
  if (synth.dirty_end > synth.rendered + taps) return false;
  for (uint32_t i = 0; i < static_cast<uint32_t>(synth_ring_samples); ++i) {
    const float r = synth.ring[i];
    if (!(std::fabs(r) <= 4 * 32768.0f)) return false;
    // Outside the samples edges have touched the residue must be gone.
    bool touched = false;
    for (int64_t n = synth.rendered; n < synth.dirty_end; ++n)
      if ((static_cast<uint64_t>(n) & ring_mask) == i) touched = true;
    if (!touched && r != 0) return false;
  }
  if (synth.speaker != speaker_model::ideal && synth.speaker != speaker_model::cone) return false;
  // The cone rings with far less than this (a few times the square's
  // swing); the ideal speaker has none.
  for (double v : synth.cone) {
    if (!(std::fabs(v) <= 64 * 32768.0)) return false;
    if (synth.speaker == speaker_model::ideal && v != 0) return false;
  }
  auto valid_divisor = [](uint32_t d) { return d == 0 || (d >= 1 && d <= 65536); };
  if (!valid_divisor(synth.divisor) || !valid_divisor(synth.last_divisor)) return false;
  if (synth.toggling > 1) return false;
  const double reach = static_cast<double>(synth.rendered) + synth_lookahead;
  if (synth.toggling) {
    if (synth.divisor == 0 ||
        synth.half_period_samples != half_period_for(synth.rate_hz, synth.divisor))
      return false;
    if (synth.half_period_samples < 1.0 || synth.next_toggle_index < 1) return false;
    // The next toggle has not reached the rendered samples yet, and is no
    // more than a half-period beyond them.
    const double t = next_toggle(synth);
    if (!(t >= reach - 1.001 && t <= reach + synth.half_period_samples + 0.001)) return false;
    if (synth.level != peak && synth.level != -peak) return false;
  } else if (synth.level != 0) {
    return false;
  }
  if (synth.pending_first >= static_cast<uint32_t>(synth_max_pending) ||
      synth.pending_count > static_cast<uint32_t>(synth_max_pending))
    return false;
  double previous = reach - 1.001;
  uint32_t in_effect = synth.divisor;
  for (uint32_t i = 0; i < synth.pending_count; ++i) {
    const synth_pending_change& c = synth.pending[(synth.pending_first + i) % synth_max_pending];
    if (!(c.pos >= previous && c.pos <= 1e15) || !valid_divisor(c.divisor)) return false;
    previous = c.pos;
    in_effect = c.divisor;
  }
  return in_effect == synth.last_divisor;
}

}  // namespace tonarello

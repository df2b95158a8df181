#include "reference_squares.h"

#include <algorithm>
#include <cmath>

namespace bench {
namespace {

// The polyBLEP residual of a unit step at phase 0, for a sample at phase t
// (in periods) with dt periods per sample: the two-sample polynomial
// correction, nonzero only within one sample either side of the edge.
double polyblep(double t, double dt) {
  if (t < dt) {
    const double x = t / dt;
    return x + x - x * x - 1.0;
  }
  if (t > 1.0 - dt) {
    const double x = (t - 1.0) / dt;
    return x * x + x + x + 1.0;
  }
  return 0.0;
}

int16_t to_pcm(double v) {
  v = std::min(32767.0, std::max(-32768.0, v));
  return static_cast<int16_t>(std::lround(v));
}

}  // namespace

reference_square::reference_square(kind k, double freq_hz, double level, double start_sample,
                                   int64_t first_sample)
    : kind_(k), level_(level), step_(freq_hz / 48000.0) {
  const double periods = (static_cast<double>(first_sample) - start_sample) * step_;
  phase_ = periods - std::floor(periods);
}

int16_t reference_square::polyblep_sample() const {
  double v = phase_ < 0.5 ? 1.0 : -1.0;
  v += polyblep(phase_, step_);
  double falling = phase_ + 0.5;
  if (falling >= 1.0) falling -= 1.0;
  v -= polyblep(falling, step_);
  return to_pcm(v * level_);
}

void reference_square::render_edges(int16_t* out, size_t count) {
  const double dt = step_;
  const int16_t high = to_pcm(level_);
  const int16_t low = to_pcm(-level_);
  // The polyBLEP correction reaches one sample either side of an edge; the
  // naive wave has none.
  const double reach = kind_ == kind::polyblep_edges ? dt : 0.0;
  size_t i = 0;
  while (i < count) {
    // The flat run the phase is in, if any: [reach, 0.5 - reach) high,
    // [0.5 + reach, 1 - reach) low.
    double end = -1;
    int16_t value = 0;
    if (phase_ >= reach && phase_ < 0.5 - reach) {
      end = 0.5 - reach;
      value = high;
    } else if (phase_ >= 0.5 + reach && phase_ < 1.0 - reach) {
      end = 1.0 - reach;
      value = low;
    }
    if (end < 0) {
      out[i++] = polyblep_sample();
      phase_ += dt;
      if (phase_ >= 1.0) phase_ -= 1.0;
      continue;
    }
    size_t n = static_cast<size_t>(std::ceil((end - phase_) / dt));
    if (n == 0) n = 1;
    if (n > count - i) n = count - i;
    std::fill(out + i, out + i + n, value);
    i += n;
    phase_ += static_cast<double>(n) * dt;
    if (phase_ >= 1.0) phase_ -= 1.0;
  }
}

void reference_square::render(int16_t* out, size_t count) {
  const double dt = step_;
  if (kind_ == kind::naive_edges || kind_ == kind::polyblep_edges) {
    render_edges(out, count);
    return;
  }
  if (kind_ == kind::naive) {
    for (size_t i = 0; i < count; ++i) {
      out[i] = to_pcm(phase_ < 0.5 ? level_ : -level_);
      phase_ += dt;
      if (phase_ >= 1.0) phase_ -= 1.0;
    }
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    out[i] = polyblep_sample();
    phase_ += dt;
    if (phase_ >= 1.0) phase_ -= 1.0;
  }
}

}  // namespace bench

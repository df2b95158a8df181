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

void reference_square::render(int16_t* out, size_t count) {
  const double dt = step_;
  if (kind_ == kind::naive) {
    for (size_t i = 0; i < count; ++i) {
      out[i] = to_pcm(phase_ < 0.5 ? level_ : -level_);
      phase_ += dt;
      if (phase_ >= 1.0) phase_ -= 1.0;
    }
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    double v = phase_ < 0.5 ? 1.0 : -1.0;
    v += polyblep(phase_, dt);
    double falling = phase_ + 0.5;
    if (falling >= 1.0) falling -= 1.0;
    v -= polyblep(falling, dt);
    out[i] = to_pcm(v * level_);
    phase_ += dt;
    if (phase_ >= 1.0) phase_ -= 1.0;
  }
}

}  // namespace bench

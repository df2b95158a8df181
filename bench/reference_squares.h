// The two square waves the speaker's synthesiser is measured against: the
// naive one (the sign of the phase, sampled) and the textbook two-sample
// polyBLEP one, each computed sample by sample or edge by edge. All run at the speaker's real
// frequency and level and are rounded to 16-bit PCM like the synthesiser's output, so that the
// three differ only in how an edge is drawn.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

class reference_square {
 public:
  // naive and polyblep compute every sample; the _edges kinds draw the same
  // waves edge by edge, filling the flat runs between edges, as a fair
  // baseline for the cost of a synthesiser that does the same.
  enum class kind { naive, polyblep, naive_edges, polyblep_edges };

  // The wave rises to +level at sample position start_sample (fractional)
  // and is rendered from sample first_sample on.
  reference_square(kind k, double freq_hz, double level, double start_sample, int64_t first_sample);

  void render(int16_t* out, size_t count);

 private:
  void render_edges(int16_t* out, size_t count);
  // One polyBLEP sample at the current phase.
  int16_t polyblep_sample() const;
  kind kind_ = kind::naive;
  double level_ = 0;
  double phase_ = 0;  // in periods, [0, 1): 0 is a rising edge, 0.5 a falling one
  double step_ = 0;   // periods per sample
};

}  // namespace bench

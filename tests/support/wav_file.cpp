#include "support/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace support {
namespace {

constexpr double pi = 3.14159265358979323846;

uint32_t get_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void expect_field(bool ok, const std::string& path, const std::string& what) {
  if (!ok) throw std::runtime_error(path + ": " + what);
}

// Where the signal crosses `level` (in absolute value) between samples i and
// i + 1, as a fractional position.
double crossing_between(const std::vector<int16_t>& x, size_t i, double level) {
  const double a = std::abs(static_cast<double>(x[i]));
  const double b = std::abs(static_cast<double>(x[i + 1]));
  if (a == b) return static_cast<double>(i) + 0.5;
  return static_cast<double>(i) + (level - a) / (b - a);
}

// The pitches within one stretch of sound, from its zero crossings: a run of
// evenly spaced crossings is one tone; an interval that breaks the run holds
// a change of pitch.
void split_by_pitch(const std::vector<double>& c, double start, double end,
                    std::vector<tone_segment>& out) {
  constexpr double tolerance = 0.02;
  // Refined crossings are good to a few thousandths of a sample, so an
  // interval that differs by more than this really differs.
  constexpr double jitter_samples = 0.02;
  auto half_period_hz = [](double half) { return half > 0 ? wav_rate_hz / (2 * half) : 0.0; };
  if (c.size() < 2) {
    out.push_back(tone_segment{start, end, 0.0});
    return;
  }
  size_t first = 0;  // crossings [first, last] are evenly spaced
  size_t last = 1;
  double piece_start = start;
  auto spacing = [&](size_t to) { return (c[to] - c[first]) / static_cast<double>(to - first); };
  for (size_t i = 1; i + 1 < c.size(); ++i) {
    const double interval = c[i + 1] - c[i];
    double old_half = spacing(last);
    if (std::abs(interval - old_half) <= tolerance * old_half) {
      last = i + 1;
      continue;
    }
    // The next interval, if there is one, is all new pitch.
    const bool next_known = i + 2 < c.size();
    const double new_half = next_known ? c[i + 2] - c[i + 1] : interval;
    if (std::abs(new_half - old_half) <= tolerance * old_half) continue;  // a lone odd interval
    // The phase carries over a change, so the interval that straddles it is
    // `gone` of the old half-period and the rest of the new one. That is
    // this interval, or the one before if that one leans towards the new
    // pitch (then it was close enough to the old one to be let in).
    size_t straddle = i;
    if (last == i && last - first >= 2) {
      const double before = c[i] - c[i - 1];
      const double without = spacing(last - 1);
      if (std::abs(before - without) > jitter_samples &&
          (before - without) * (new_half - without) > 0) {
        straddle = i - 1;
        old_half = without;
      }
    }
    const double straddling = c[straddle + 1] - c[straddle];
    double gone = (straddling - new_half) / (old_half - new_half);
    gone = std::min(1.0, std::max(0.0, gone));
    const double boundary = c[straddle] + gone * old_half;
    out.push_back(tone_segment{piece_start, boundary, half_period_hz(old_half)});
    piece_start = boundary;
    if (next_known) {
      first = i + 1;
      last = i + 2;
      ++i;
    } else {
      first = i;
      last = i + 1;
    }
  }
  out.push_back(tone_segment{piece_start, end, half_period_hz(spacing(last))});
}

// Sharpens zero crossings read by linear interpolation (good to about 0.05
// sample, as a band-limited edge is not straight) from the area under each
// edge: over samples N1..N2 reaching from plateau to plateau, a band-limited
// step from +level to -level at p sums to level * (M - 2 (N2 + 1/2 - p)),
// M = N2 - N1 + 1, whatever the fraction of p. Each edge's window runs from
// halfway to the previous crossing to halfway to the next, so neighbouring
// edges hardly reach into it. The first and last crossings are left as they
// are when the start or stop is nearer than a half-period: its edge would
// reach into the window.
std::vector<double> refine_crossings(const std::vector<int16_t>& x, const std::vector<double>& c,
                                     double start, double end, double level) {
  std::vector<double> out(c);
  if (c.size() < 2) return out;
  for (size_t k = 0; k < c.size(); ++k) {
    if (k == 0 && c[0] - start < 0.9 * (c[1] - c[0])) continue;
    if (k + 1 == c.size() && end - c[k] < 0.9 * (c[k] - c[k - 1])) continue;
    const double left = (k > 0 ? c[k - 1] : start) / 2 + c[k] / 2;
    const double right = (k + 1 < c.size() ? c[k + 1] : end) / 2 + c[k] / 2;
    const double n1 = std::ceil(left);
    const double n2 = std::floor(right);
    if (n1 < 0 || n2 >= static_cast<double>(x.size()) || n2 - n1 < 4) continue;
    double sum = 0;
    for (size_t n = static_cast<size_t>(n1); n <= static_cast<size_t>(n2); ++n) sum += x[n];
    const double sign = x[static_cast<size_t>(n1)] > 0 ? 1.0 : -1.0;
    const double m = n2 - n1 + 1;
    const double p = n2 + 0.5 - m / 2 + sum / (2 * sign * level);
    // Far from the linear reading means the signal is not a clean edge.
    if (std::abs(p - c[k]) < 0.5) out[k] = p;
  }
  return out;
}

}  // namespace

std::vector<int16_t> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  expect_field(static_cast<bool>(in), path, "cannot open");
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parse_wav(bytes, path, wav_sizes::true_sizes);
}

std::vector<int16_t> parse_wav(const std::string& text, const std::string& name, wav_sizes sizes) {
  const auto* h = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  expect_field(size >= 44, name, "shorter than a WAV header");
  const bool unknown = sizes == wav_sizes::length_unknown;
  expect_field(std::memcmp(h, "RIFF", 4) == 0, name, "no RIFF tag");
  if (unknown)
    expect_field(get_u32(h + 4) == 0xffffffffU, name, "RIFF size is not 0xFFFFFFFF");
  else
    expect_field(get_u32(h + 4) == size - 8, name, "RIFF size does not match the file");
  expect_field(std::memcmp(h + 8, "WAVE", 4) == 0, name, "no WAVE tag");
  expect_field(std::memcmp(h + 12, "fmt ", 4) == 0, name, "no fmt chunk first");
  expect_field(get_u32(h + 16) == 16, name, "fmt chunk is not 16 bytes");
  expect_field(get_u16(h + 20) == 1, name, "not PCM");
  expect_field(get_u16(h + 22) == 1, name, "not mono");
  expect_field(get_u32(h + 24) == 48000, name, "not 48000 Hz");
  expect_field(get_u32(h + 28) == 96000, name, "byte rate is not 96000");
  expect_field(get_u16(h + 32) == 2, name, "block size is not 2");
  expect_field(get_u16(h + 34) == 16, name, "not 16 bits");
  expect_field(std::memcmp(h + 36, "data", 4) == 0, name, "no data chunk after fmt");
  const uint32_t data_field = get_u32(h + 40);
  if (unknown)
    expect_field(data_field == 0xffffffffU, name, "data size is not 0xFFFFFFFF");
  else
    expect_field(data_field == size - 44, name, "data size does not match the file");
  const size_t data_bytes = size - 44;
  expect_field(data_bytes % 2 == 0, name, "odd data size");
  std::vector<int16_t> samples(data_bytes / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(get_u16(h + 44 + 2 * i));
  return samples;
}

std::vector<double> zero_crossings(const int16_t* x, size_t count, double threshold) {
  std::vector<double> out;
  int side = 0;  // the side of zero last passed beyond the threshold
  size_t last_on_side = 0;
  for (size_t i = 0; i < count; ++i) {
    const double v = x[i];
    const int here = v >= threshold ? 1 : v <= -threshold ? -1 : 0;
    if (here != 0 && here != side) {
      if (side != 0) {
        // The crossing is between the last sample still on the old side
        // and the one after it.
        size_t q = i;
        while (q > last_on_side + 1 && (side > 0 ? x[q - 1] <= 0 : x[q - 1] >= 0)) --q;
        const size_t a = q - 1;
        const double xa = x[a];
        const double xb = x[a + 1];
        out.push_back(static_cast<double>(a) + (xa == xb ? 0.5 : xa / (xa - xb)));
      }
      side = here;
    }
    if (here != 0 && here == side) last_on_side = i;
  }
  return out;
}

std::vector<tone_segment> tone_segments(const std::vector<int16_t>& x) {
  std::vector<tone_segment> out;
  int peak = 0;
  for (int16_t v : x) peak = std::max(peak, std::abs(static_cast<int>(v)));
  if (peak == 0) return out;
  // Loud: well above the ringing of a band-limited stop (about a tenth of
  // the level), well below the level itself.
  const int quiet = peak / 8;
  const size_t min_gap = static_cast<size_t>(wav_rate_hz / 1000);
  auto loud = [&](size_t i) { return std::abs(static_cast<int>(x[i])) > quiet; };

  size_t i = 0;
  const size_t n = x.size();
  while (i < n) {
    while (i < n && !loud(i)) ++i;
    if (i == n) break;
    const size_t a = i;
    size_t b = i;  // last loud sample of the stretch
    for (size_t j = i + 1; j < n && j - b <= min_gap; ++j)
      if (loud(j)) b = j;
    i = b + 1;

    // The tone's level: most samples of a square wave sit on it.
    std::vector<int> magnitudes;
    magnitudes.reserve(b - a + 1);
    for (size_t j = a; j <= b; ++j) magnitudes.push_back(std::abs(static_cast<int>(x[j])));
    const auto middle = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2);
    std::nth_element(magnitudes.begin(), middle, magnitudes.end());
    const double half = magnitudes[magnitudes.size() / 2] / 2.0;

    size_t s = a;
    while (s <= b && std::abs(static_cast<double>(x[s])) < half) ++s;
    size_t e = b;
    while (e > s && std::abs(static_cast<double>(x[e])) < half) --e;
    const double start = s > 0 ? crossing_between(x, s - 1, half) : 0.0;
    const double end = e + 1 < n ? crossing_between(x, e, half) : static_cast<double>(n);

    const std::vector<double> crossings = zero_crossings(x.data() + s, e + 1 - s, half);
    std::vector<double> absolute(crossings.size());
    for (size_t k = 0; k < crossings.size(); ++k) absolute[k] = crossings[k] + s;
    split_by_pitch(refine_crossings(x, absolute, start, end, 2 * half), start, end, out);
  }
  return out;
}

void fft(std::vector<std::complex<double>>& data) {
  const size_t n = data.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * pi / static_cast<double>(len);
    for (size_t i = 0; i < n; i += len) {
      for (size_t k = 0; k < len / 2; ++k) {
        // Twiddles computed directly rather than by repeated multiplication,
        // whose rounding would raise the floor of the measure.
        const std::complex<double> w = std::polar(1.0, angle * static_cast<double>(k));
        const std::complex<double> u = data[i + k];
        const std::complex<double> v = data[i + k + len / 2] * w;
        data[i + k] = u + v;
        data[i + k + len / 2] = u - v;
      }
    }
  }
}

double non_harmonic_db(const std::vector<double>& samples, double fundamental_hz, double low_hz,
                       double high_hz) {
  size_t n = 1;
  while (n * 2 <= samples.size()) n *= 2;
  static const double a[7] = {0.27105140069342, 0.43329793923448, 0.21812299954311,
                              0.06592544638803, 0.01081174209837, 0.00077658482522,
                              0.00001388721735};
  std::vector<std::complex<double>> data(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = 2 * pi * static_cast<double>(i) / static_cast<double>(n);
    double w = 0;
    for (int k = 0; k < 7; ++k) w += (k % 2 ? -a[k] : a[k]) * std::cos(k * x);
    data[i] = samples[i] * w;
  }
  fft(data);
  const double bin_hz = wav_rate_hz / static_cast<double>(n);
  constexpr double guard_bins = 8;
  double fundamental = 0;
  double other = 0;
  for (size_t i = 1; i < n / 2; ++i) {
    const double f = static_cast<double>(i) * bin_hz;
    const double power = std::norm(data[i]);
    const double harmonic = std::round(f / fundamental_hz);
    const bool near_harmonic =
        harmonic >= 1 && std::abs(f - harmonic * fundamental_hz) <= guard_bins * bin_hz;
    if (near_harmonic && harmonic == 1) fundamental += power;
    if (!near_harmonic && f >= low_hz && f <= high_hz) other += power;
  }
  return 10 * std::log10(other / fundamental);
}

double sinusoid_amplitude(const int16_t* x, size_t count, double freq_hz, double rate_hz) {
  static const double a[7] = {0.27105140069342, 0.43329793923448, 0.21812299954311,
                              0.06592544638803, 0.01081174209837, 0.00077658482522,
                              0.00001388721735};
  std::complex<double> sum = 0;
  double weight = 0;
  for (size_t i = 0; i < count; ++i) {
    const double x_w = 2 * pi * static_cast<double>(i) / static_cast<double>(count);
    double w = 0;
    for (int k = 0; k < 7; ++k) w += (k % 2 ? -a[k] : a[k]) * std::cos(k * x_w);
    sum += x[i] * w * std::polar(1.0, -2 * pi * freq_hz * static_cast<double>(i) / rate_hz);
    weight += w;
  }
  return 2 * std::abs(sum) / weight;
}

double cone_model_gain(double freq_hz) {
  const double high = std::pow(120.0 / freq_hz, 6);
  const double low = std::pow(freq_hz / 4300.0, 6);
  return 1 / std::sqrt((1 + high) * (1 + low));
}

std::vector<double> cone_harmonics_off_db(const int16_t* x, size_t count, double freq_hz,
                                          double rate_hz) {
  const double fundamental = sinusoid_amplitude(x, count, freq_hz, rate_hz);
  std::vector<double> off;
  for (int k = 3; k <= 9; k += 2) {
    const double got = sinusoid_amplitude(x, count, k * freq_hz, rate_hz) / fundamental;
    const double want = cone_model_gain(k * freq_hz) / (k * cone_model_gain(freq_hz));
    off.push_back(20 * std::log10(got / want));
  }
  return off;
}

}  // namespace support

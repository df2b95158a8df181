// Checks a recording from a sound server's monitor for tones in order:
//
//   heard_tones FILE FREQ_HZ...
//
// FILE is raw 16-bit little-endian mono at 48000 Hz, as parec writes it. A
// tone is a run of sound (a sample beyond +-300) that ends with 10 ms of
// quiet; its pitch is half its zero crossings a second, which is all a
// resampling server leaves to go by. The recording must hold exactly the
// tones given, in that order, each within 5% of its frequency.
// Prints what it heard. Exits 0 on a match, 1 on none, 2 when the file
// cannot be read.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr double rate_hz = 48000;
constexpr int sounding_level = 300;
constexpr size_t quiet_between_tones = 480;  // 10 ms

struct tone {
  size_t first = 0;  // first sounding sample
  size_t last = 0;   // last sounding sample
};

std::vector<tone> find_tones(const std::vector<int16_t>& x) {
  std::vector<tone> tones;
  bool in_tone = false;
  size_t start = 0;
  size_t quiet = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) > sounding_level) {
      if (!in_tone) start = i;
      in_tone = true;
      quiet = 0;
    } else if (in_tone && ++quiet >= quiet_between_tones) {
      tones.push_back({start, i - quiet});
      in_tone = false;
      quiet = 0;
    }
  }
  if (in_tone) tones.push_back({start, x.size() - 1});
  return tones;
}

double pitch_hz(const std::vector<int16_t>& x, const tone& t) {
  if (t.last <= t.first) return 0;
  size_t crossings = 0;
  for (size_t i = t.first + 1; i < t.last; ++i)
    if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
  return static_cast<double>(crossings) / 2 / (static_cast<double>(t.last - t.first) / rate_hz);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: heard_tones FILE FREQ_HZ...\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "heard_tones: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  std::vector<int16_t> x(bytes.size() / 2);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));

  std::vector<double> expected;
  for (int i = 2; i < argc; ++i) expected.push_back(std::strtod(argv[i], nullptr));
  const std::vector<tone> tones = find_tones(x);
  std::vector<double> heard;
  heard.reserve(tones.size());
  for (const tone& t : tones) heard.push_back(pitch_hz(x, t));

  std::string list;
  for (const double p : heard) {
    char figure[32];
    std::snprintf(figure, sizeof figure, "%s%.1f", list.empty() ? "" : ", ", p);
    list += figure;
  }
  std::printf("heard %zu tones at %s Hz\n", heard.size(), list.c_str());
  bool match = heard.size() == expected.size();
  for (size_t i = 0; match && i < heard.size(); ++i)
    match = std::fabs(heard[i] - expected[i]) < 0.05 * expected[i];
  if (!match) {
    std::string wanted;
    for (int i = 2; i < argc; ++i) wanted += std::string(i > 2 ? ", " : "") + argv[i];
    std::printf("expected %s Hz in that order\n", wanted.c_str());
  }
  return match ? 0 : 1;
}

// Checks that a program ended soon after its last sound was heard:
//
//   heard_end FILE EXIT_BYTES MAX_MS
//
// FILE is raw 16-bit little-endian mono at 48000 Hz from a sound server's
// monitor, as parec writes it; EXIT_BYTES is how much of it had been
// written when the program ended. The last sound (a sample beyond +-300)
// must end before that point, and at most MAX_MS before it: the last tone
// was heard to its end, and the program did not linger. Prints both
// positions. Exits 0 when they fit, 1 when not, 2 when the file cannot be
// read or holds no sound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: heard_end FILE EXIT_BYTES MAX_MS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  size_t last = 0;
  bool sounded = false;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto sample = static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (std::abs(sample) > 300) {
      last = i / 2;
      sounded = true;
    }
  }
  if (!in.eof() && !in.good()) return 2;
  if (!sounded) {
    std::fprintf(stderr, "heard_end: no sound in %s\n", argv[1]);
    return 2;
  }
  const double rate_hz = 48000;
  const double last_ms = static_cast<double>(last) * 1000 / rate_hz;
  const double exit_ms = std::strtod(argv[2], nullptr) / 2 * 1000 / rate_hz;
  const double max_ms = std::strtod(argv[3], nullptr);
  std::printf(
      "heard_end: last sound ends at %.1f ms, the program ended at %.1f ms: %.1f ms later\n",
      last_ms, exit_ms, exit_ms - last_ms);
  return exit_ms >= last_ms && exit_ms - last_ms <= max_ms ? 0 : 1;
}

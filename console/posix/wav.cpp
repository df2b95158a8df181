#include "wav.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "synth.h"
#include "tty/write_all.h"

namespace tonarello {
namespace {

constexpr size_t header_bytes = 44;
constexpr uint32_t riff_extra_bytes = 36;  // the header after the RIFF size field
constexpr uint16_t channels = 1;
constexpr uint16_t bits_per_sample = 16;
constexpr uint16_t block_bytes = channels * bits_per_sample / 8;

void put_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Sizes that do not fit the 32-bit fields are capped; the caller is told.
bool sizes_for(uint64_t total_samples, uint32_t& riff_bytes, uint32_t& data_bytes) {
  constexpr uint64_t max_data = 0xffffffffULL - riff_extra_bytes - 1;  // even
  uint64_t data = total_samples * block_bytes;
  const bool fits = total_samples <= max_data / block_bytes;
  if (!fits) data = max_data;
  data_bytes = static_cast<uint32_t>(data);
  riff_bytes = static_cast<uint32_t>(data + riff_extra_bytes);
  return fits;
}

void make_header(unsigned char* h, uint32_t riff_bytes, uint32_t data_bytes) {
  std::memcpy(h + 0, "RIFF", 4);
  put_u32(h + 4, riff_bytes);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);  // size of the PCM format chunk
  put_u16(h + 20, 1);   // PCM
  put_u16(h + 22, channels);
  put_u32(h + 24, sample_rate_hz);
  put_u32(h + 28, sample_rate_hz * block_bytes);
  put_u16(h + 32, block_bytes);
  put_u16(h + 34, bits_per_sample);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
}

}  // namespace

bool wav_begin(int fd) {
  unsigned char h[header_bytes];
  make_header(h, riff_extra_bytes, 0);
  // Written at the current offset, which then lies just past the header,
  // where the samples go; a pipe (that cannot seek) still gets the header.
  if (lseek(fd, 0, SEEK_SET) != 0 && errno != ESPIPE) return false;
  return write_all(fd, h, sizeof h) == sizeof h;
}

bool wav_append(int fd, const int16_t* samples, size_t count) {
  // Little-endian on disk whatever the machine; converted in blocks on the
  // stack so that no allocation is needed.
  unsigned char block[16384];
  while (count > 0) {
    const size_t n = count < sizeof block / 2 ? count : sizeof block / 2;
    for (size_t i = 0; i < n; ++i) put_u16(block + 2 * i, static_cast<uint16_t>(samples[i]));
    if (write_all(fd, block, 2 * n) != 2 * n) return false;
    samples += n;
    count -= n;
  }
  return true;
}

bool wav_write_sizes(int fd, uint64_t total_samples) {
  uint32_t riff_bytes = 0;
  uint32_t data_bytes = 0;
  const bool fits = sizes_for(total_samples, riff_bytes, data_bytes);
  unsigned char size[4];
  put_u32(size, riff_bytes);
  if (write_all(fd, size, 4, 4) != 4) return false;
  put_u32(size, data_bytes);
  if (write_all(fd, size, 4, 40) != 4) return false;
  return fits;
}

}  // namespace tonarello

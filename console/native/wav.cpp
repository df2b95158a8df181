/*
 * Lays out the WAV header and samples byte by byte, and maps score time to file samples and to the
 * synthesiser's own count, which runs recording_preroll ahead of the file. That count is the only
 * record of progress, so rendering resumes from it in blocks. Before a change at a position,
 * recording_render is called up to that position until it returns 0.
 */
#include "wav.h"

#include <cmath>
#include <cstring>

namespace tonarello {

namespace {

constexpr uint32_t riff_extra_bytes = 36;  // the header after the RIFF size field
constexpr uint32_t unknown_length = 0xffffffffU;
constexpr uint16_t channels = 1;
constexpr uint16_t bits_per_sample = 16;
constexpr uint16_t block_bytes = channels * bits_per_sample / 8;
static_assert(block_bytes == wav_sample_bytes, "one sample a block");

void put_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Sizes that do not fit the 32-bit fields are capped; the caller is told.
bool sizes_for(uint64_t total_samples, uint32_t& riff_bytes, uint32_t& data_bytes) {
  // The cap is 4294967258, so it ends on a whole sample, and the RIFF size, 36 more, still fits in
  // 32 bits.
  constexpr uint64_t max_data = 0xffffffffULL - riff_extra_bytes - 1;  // even
  uint64_t data = total_samples * block_bytes;
  // Compared in samples, not bytes, since the product above could wrap for a huge count and seem
  // to fit.
  const bool fits = total_samples <= max_data / block_bytes;
  if (!fits) data = max_data;
  data_bytes = static_cast<uint32_t>(data);
  riff_bytes = static_cast<uint32_t>(data + riff_extra_bytes);
  return fits;
}

}  // namespace

void wav_header(unsigned char (&h)[wav_header_bytes], bool length_known) {
  const uint32_t riff_bytes = length_known ? riff_extra_bytes : unknown_length;
  const uint32_t data_bytes = length_known ? 0 : unknown_length;
  std::memcpy(h + 0, "RIFF", 4);
  put_u32(h + wav_riff_size_at, riff_bytes);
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
  put_u32(h + wav_data_size_at, data_bytes);
}

bool wav_sizes(uint64_t total_samples, unsigned char (&riff)[4], unsigned char (&data)[4]) {
  uint32_t riff_bytes = 0;
  uint32_t data_bytes = 0;
  const bool fits = sizes_for(total_samples, riff_bytes, data_bytes);
  put_u32(riff, riff_bytes);
  put_u32(data, data_bytes);
  return fits;
}

void wav_sample_data(const int16_t* samples, size_t count, unsigned char* out) {
  // The cast keeps the bit pattern: -2 becomes 0xFFFE, stored as FE FF.
  for (size_t i = 0; i < count; ++i) put_u16(out + 2 * i, static_cast<uint16_t>(samples[i]));
}

int64_t wav_samples_in(int64_t file_bytes) {
  // A half-written last sample is not counted: 47 bytes hold one.
  return file_bytes > wav_header_bytes ? (file_bytes - wav_header_bytes) / wav_sample_bytes : 0;
}

double recording_pos(int64_t at_ns) { return static_cast<double>(at_ns) * (sample_rate_hz / 1e9); }

int64_t recording_samples_written(const synth_state& synth) {
  const int64_t n = synth_rendered(synth) - recording_preroll;
  return n > 0 ? n : 0;
}

size_t recording_render(synth_state& synth, double pos, int16_t* buf, size_t buf_count,
                        size_t& skip) {
  const int64_t done = synth_rendered(synth);
  // A change at pos (synthesiser pos + preroll) reaches back
  // synth_lookahead samples.
  const int64_t want = static_cast<int64_t>(pos) + recording_preroll - synth_lookahead - done;
  // The preroll equals the lookahead, so they cancel: at pos 1000.7 with 400 done, want is 600.
  if (want <= 0) return 0;
  const size_t n = want < static_cast<int64_t>(buf_count) ? static_cast<size_t>(want) : buf_count;
  synth_render(synth, buf, n);
  // A block wholly within the preroll gives skip equal to n: it counts as rendered, yet nothing of
  // it goes to the file.
  const int64_t before_file = done < recording_preroll ? recording_preroll - done : 0;
  skip = before_file < static_cast<int64_t>(n) ? static_cast<size_t>(before_file) : n;
  return n;
}

void recording_change(synth_state& synth, double pos, uint32_t divisor) {
  synth_change(synth, pos + recording_preroll, divisor);
}

// The preroll uses up one of the four lookaheads, so the file runs about three past end_pos.
double recording_settled(double end_pos) { return end_pos + 4 * synth_lookahead; }

bool recording_goes_on_from_child(int64_t back_written, int64_t held, double ended_pos,
                                  int64_t& keep) {
  // On success keep is left untouched.
  if (back_written >= 0 && back_written == held && held <= ended_pos) return true;
  keep = held;
  // Rounded down so that no sample past the child's end stays: 500 held with an end at 480.5 keeps
  // 480.
  if (keep > ended_pos) keep = static_cast<int64_t>(std::floor(ended_pos));
  if (keep < 0) keep = 0;
  return false;
}

}  // namespace tonarello

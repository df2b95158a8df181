#include "recorder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "output.h"
#include "tty/write_all.h"

namespace tonarello {

// The WAV writer: 16-bit PCM mono at the synthesiser's sample rate, through
// a file descriptor, so that a program and its child append to one file.
namespace {
constexpr int64_t header_bytes = 44;
}  // namespace
namespace {

constexpr uint32_t riff_extra_bytes = 36;  // the header after the RIFF size field
constexpr uint32_t unknown_length = 0xffffffffU;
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
  // Written at offset 0, which then lies just past the header, where the
  // samples go. A file that cannot seek (a pipe) still gets the header, but
  // its sizes can never be rewritten: they say the length is unknown
  // (0xFFFFFFFF), and readers take the samples to the end of the stream.
  const bool seeks = lseek(fd, 0, SEEK_SET) == 0;
  if (!seeks && errno != ESPIPE) return false;
  unsigned char h[header_bytes];
  if (seeks)
    make_header(h, riff_extra_bytes, 0);
  else
    make_header(h, unknown_length, unknown_length);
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

// The recording.
namespace {

// A band-limited edge starts ringing synth_lookahead samples before it, so
// the synthesiser runs that far ahead of the file: file sample k is the
// synthesiser's sample k + preroll, and a tone at 0 ms starts on the file's
// first sample.
constexpr int64_t preroll = synth_lookahead;

void note_error(recording_state& r) {
  if (r.wav_error == 0) r.wav_error = errno != 0 ? errno : EIO;
}

// An errno: the kernel's are all below 4096.
bool valid_error(int32_t e) { return e >= 0 && e < 4096; }

// The samples the file holds after its header; -1 for no regular file.
int64_t samples_held(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size > header_bytes ? (st.st_size - header_bytes) / 2 : 0;
}

// The samples written so far, by this program and any before it.
int64_t samples_written(const synth_state& synth) {
  const int64_t n = synth_rendered(synth) - preroll;
  return n > 0 ? n : 0;
}

// The header claims the samples up to the descriptor's offset, where the
// last ones went. A pipe cannot have its header rewritten; that is no
// error.
void update_header(recording_state& r) {
  const off_t end = lseek(r.wav_fd, 0, SEEK_CUR);
  if (end < 0) return;
  errno = 0;
  const uint64_t samples = end > header_bytes ? static_cast<uint64_t>(end - header_bytes) / 2 : 0;
  if (!wav_write_sizes(r.wav_fd, samples) && errno != 0) note_error(r);
}

}  // namespace

bool recording_state_valid(const recording_state& r) {
  if (!valid_error(r.wav_error)) return false;
  if (r.wav_fd == -1) return true;
  // Any file the recording can be made to: a regular one, or a pipe or a
  // device, which the recorder writes on without looking back.
  struct stat st;
  return r.wav_fd >= 3 && fstat(r.wav_fd, &st) == 0 && !S_ISDIR(st.st_mode) &&
         synth_state_valid(r.synth);
}

bool recording_follows(const recording_state& own, const recording_state& back) {
  if (back.wav_fd != own.wav_fd || !valid_error(back.wav_error)) return false;
  if (own.wav_fd < 0) return true;
  const synth_state& b = back.synth;
  return synth_state_valid(b) && b.rate_hz == own.synth.rate_hz &&
         b.peak_level == own.synth.peak_level && b.speaker == own.synth.speaker &&
         b.rendered >= own.synth.rendered;
}

double recording_pos(int64_t at_ns) { return static_cast<double>(at_ns) * (sample_rate_hz / 1e9); }

void record_begin(recording_state& r, int fd, float amplitude, speaker_model speaker) {
  r.wav_fd = fd;
  synth_reset(r.synth, amplitude, sample_rate_hz, speaker);
  if (!wav_begin(fd)) note_error(r);
}

void record_until(recording_state& r, double pos) {
  // After a failed write the file ends there: samples written later would
  // not follow on from the ones before.
  if (r.wav_fd < 0 || r.wav_error != 0) return;
  int16_t buf[4096];
  for (bool wrote = false;; wrote = true) {
    const int64_t done = synth_rendered(r.synth);
    // A change at pos (synthesiser pos + preroll) reaches back
    // synth_lookahead samples.
    const int64_t want = static_cast<int64_t>(pos) + preroll - synth_lookahead - done;
    if (want <= 0) {
      if (wrote) update_header(r);
      return;
    }
    const size_t n = static_cast<size_t>(want < 4096 ? want : 4096);
    synth_render(r.synth, buf, n);
    // Only the pre-ringing of an edge at 0 ms lies before the file.
    const int64_t skip = done < preroll ? preroll - done : 0;
    if (skip < static_cast<int64_t>(n) &&
        !wav_append(r.wav_fd, buf + skip, n - static_cast<size_t>(skip))) {
      note_error(r);
      return;
    }
  }
}

void record_change(recording_state& r, double pos, uint32_t divisor) {
  if (r.wav_fd < 0) return;
  record_until(r, pos);
  synth_change(r.synth, pos + preroll, divisor);
}

void record_close(recording_state& r, double end_pos) {
  if (r.wav_fd < 0) return;
  record_until(r, end_pos + 4 * synth_lookahead);
  int64_t samples = synth_rendered(r.synth) - preroll;
  // The header claims only the samples the file holds: after a write error
  // (a full disk) that is fewer than were rendered.
  const int64_t on_disk = samples_held(r.wav_fd);
  if (on_disk >= 0 && on_disk < samples) samples = on_disk;
  // Nor does the file hold more than that.
  if (samples < 0) samples = 0;
  if (on_disk > samples && ftruncate(r.wav_fd, header_bytes + 2 * samples) != 0) note_error(r);
  // A pipe cannot have its header rewritten; that is no error.
  errno = 0;
  if (lseek(r.wav_fd, 0, SEEK_CUR) >= 0 &&
      !wav_write_sizes(r.wav_fd, static_cast<uint64_t>(samples)) && errno != 0)
    note_error(r);
  if (close(r.wav_fd) != 0) note_error(r);
  r.wav_fd = -1;
}

void record_take_back(recording_state& r, const recording_state* back, double ended_pos) {
  if (r.wav_fd < 0) return;
  if (back && r.wav_error == 0) r.wav_error = back->wav_error;
  const int64_t held = samples_held(r.wav_fd);
  if (held < 0) {
    // A pipe: what went out can be neither looked at nor taken back.
    if (back) r.synth = back->synth;
    return;
  }
  if (back && samples_written(back->synth) == held && held <= ended_pos) {
    r.synth = back->synth;
  } else {
    int64_t keep = held;
    if (keep > ended_pos) keep = static_cast<int64_t>(std::floor(ended_pos));
    if (keep < 0) keep = 0;
    if (keep < held && ftruncate(r.wav_fd, header_bytes + 2 * keep) != 0) note_error(r);
    synth_cut(r.synth, keep + preroll);
  }
  // What follows goes where the file now ends, whatever the child left the
  // shared offset at.
  if (lseek(r.wav_fd, header_bytes + 2 * samples_written(r.synth), SEEK_SET) < 0) note_error(r);
  update_header(r);
}

namespace {

// The recording (started with record_begin); a child carries on the same
// timeline, and the program that started it completes the file
// (completes_file).
class recorder_sink : public speaker_sink {
 public:
  recorder_sink(recording_state& recording, bool completes_file)
      : recording_(recording), completes_file_(completes_file) {}
  void change(int64_t at_ns, uint32_t divisor, unsigned /*freq_hz*/, bool /*keyed*/) override {
    record_change(recording_, recording_pos(at_ns), divisor);
  }
  // The program is about to wait until at_ns, so the wait before this one
  // is over: what lies before its deadline goes into the file, nothing
  // later, and a program killed during a wait leaves nothing of it there.
  void reached(int64_t at_ns) override {
    if (passed_ns_ >= 0) record_until(recording_, recording_pos(passed_ns_));
    passed_ns_ = at_ns;
  }
  void end_run(int64_t end_ns, bool /*at_once*/) override {
    if (completes_file_) record_close(recording_, recording_pos(end_ns));
  }

 private:
  recording_state& recording_;
  bool completes_file_;
  // The deadline of the wait the program is in, or came out of last.
  int64_t passed_ns_ = -1;
};

}  // namespace

// A child records into the file its parent opened, which the segment names.
extern const output recorder_output = {
    "wav",
    true,
    false,
    nullptr,
    [](const output_parts& parts, const output_setup& setup) {
      record_begin(parts.recording, setup.fd, setup.amplitude, setup.speaker);
    },
    [](const output_parts& parts, bool owns_outputs, bool) -> std::unique_ptr<speaker_sink> {
      if (parts.recording.wav_fd < 0) return nullptr;
      return std::make_unique<recorder_sink>(parts.recording, owns_outputs);
    },
    [](const output_parts& parts) { return static_cast<int>(parts.recording.wav_fd); },
    nullptr,
};

}  // namespace tonarello

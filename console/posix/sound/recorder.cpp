#include "recorder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <memory>

#include "output.h"
#include "recording_sink.h"
#include "tty/write_all.h"

namespace tonarello {

bool wav_begin(int fd) {
  // Written at offset 0, which then lies just past the header, where the
  // samples go. A file that cannot seek (a pipe) still gets the header, but
  // its sizes can never be rewritten: they say the length is unknown
  // (0xFFFFFFFF), and readers take the samples to the end of the stream.
  const bool seeks = lseek(fd, 0, SEEK_SET) == 0;
  if (!seeks && errno != ESPIPE) return false;
  unsigned char h[wav_header_bytes];
  wav_header(h, seeks);
  return write_all(fd, h, sizeof h) == sizeof h;
}

bool wav_append(int fd, const int16_t* samples, size_t count) {
  // Little-endian on disk whatever the machine; converted in blocks on the
  // stack so that no allocation is needed.
  unsigned char block[16384];
  while (count > 0) {
    const size_t n = count < sizeof block / 2 ? count : sizeof block / 2;
    wav_sample_data(samples, n, block);
    if (write_all(fd, block, 2 * n) != 2 * n) return false;
    samples += n;
    count -= n;
  }
  return true;
}

bool wav_write_sizes(int fd, uint64_t total_samples) {
  unsigned char riff[4];
  unsigned char data[4];
  const bool fits = wav_sizes(total_samples, riff, data);
  if (write_all(fd, riff, 4, wav_riff_size_at) != 4) return false;
  if (write_all(fd, data, 4, wav_data_size_at) != 4) return false;
  return fits;
}

// The recording.
namespace {

void note_error(recording_state& r) {
  if (r.wav_error == 0) r.wav_error = errno != 0 ? errno : EIO;
}

// An errno: the kernel's are all below 4096.
bool valid_error(int32_t e) { return e >= 0 && e < 4096; }

// The samples the file holds after its header; -1 for no regular file.
int64_t samples_held(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return wav_samples_in(st.st_size);
}

// The header claims the samples up to the descriptor's offset, where the
// last ones went. A pipe cannot have its header rewritten; that is no
// error.
void update_header(recording_state& r) {
  const off_t end = lseek(r.wav_fd, 0, SEEK_CUR);
  if (end < 0) return;
  errno = 0;
  const uint64_t samples = static_cast<uint64_t>(wav_samples_in(end));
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
    size_t skip = 0;
    const size_t n = recording_render(r.synth, pos, buf, std::size(buf), skip);
    if (n == 0) {
      if (wrote) update_header(r);
      return;
    }
    if (skip < n && !wav_append(r.wav_fd, buf + skip, n - skip)) {
      note_error(r);
      return;
    }
  }
}

void record_change(recording_state& r, double pos, uint32_t divisor) {
  if (r.wav_fd < 0) return;
  record_until(r, pos);
  recording_change(r.synth, pos, divisor);
}

void record_close(recording_state& r, double end_pos) {
  if (r.wav_fd < 0) return;
  record_until(r, recording_settled(end_pos));
  int64_t samples = synth_rendered(r.synth) - recording_preroll;
  // The header claims only the samples the file holds: after a write error
  // (a full disk) that is fewer than were rendered.
  const int64_t on_disk = samples_held(r.wav_fd);
  if (on_disk >= 0 && on_disk < samples) samples = on_disk;
  // Nor does the file hold more than that.
  if (samples < 0) samples = 0;
  if (on_disk > samples && ftruncate(r.wav_fd, wav_header_bytes + wav_sample_bytes * samples) != 0)
    note_error(r);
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
  int64_t keep = 0;
  if (recording_goes_on_from_child(back ? recording_samples_written(back->synth) : -1, held,
                                   ended_pos, keep)) {
    r.synth = back->synth;
  } else {
    if (keep < held && ftruncate(r.wav_fd, wav_header_bytes + wav_sample_bytes * keep) != 0)
      note_error(r);
    synth_cut(r.synth, keep + recording_preroll);
  }
  // What follows goes where the file now ends, whatever the child left the
  // shared offset at.
  if (lseek(r.wav_fd, wav_header_bytes + wav_sample_bytes * recording_samples_written(r.synth),
            SEEK_SET) < 0)
    note_error(r);
  update_header(r);
}

namespace {}  // namespace

// A child records into the file its parent opened, which its part names,
// and hands back where it left the recording.
extern const output recorder_output = {
    "wav",
    true,
    "recording",
    false,
    nullptr,
    [](const output_parts& parts, const output_setup& setup) {
      record_begin(parts.of<recording_state>(recorder_output), setup.fd, setup.amplitude,
                   setup.speaker);
    },
    [](const output_parts& parts, bool owns_outputs, bool) -> std::unique_ptr<speaker_sink> {
      recording_state& recording = parts.of<recording_state>(recorder_output);
      if (recording.wav_fd < 0) return nullptr;
      return std::make_unique<recording_sink<recording_state>>(recording, owns_outputs);
    },
    [](const output_parts& parts) {
      return static_cast<int>(parts.of<recording_state>(recorder_output).wav_fd);
    },
    nullptr,
    {sizeof(recording_state), alignof(recording_state), false, make_part<recording_state>,
     [](const void* p) { return recording_state_valid(*static_cast<const recording_state*>(p)); },
     [](const void* own, const void* back) {
       return recording_follows(*static_cast<const recording_state*>(own),
                                *static_cast<const recording_state*>(back));
     },
     [](void* own, const void* back, int64_t ended_ns) {
       record_take_back(*static_cast<recording_state*>(own),
                        static_cast<const recording_state*>(back), recording_pos(ended_ns));
     },
     [](const void* p) {
       return static_cast<int>(static_cast<const recording_state*>(p)->wav_error);
     }},
};

}  // namespace tonarello

#include "recorder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wav.h"

namespace tonarello {
namespace {

// A band-limited edge starts ringing synth_lookahead samples before it, so
// the synthesiser runs that far ahead of the file: file sample k is the
// synthesiser's sample k + preroll, and a tone at 0 ms starts on the file's
// first sample.
constexpr int64_t preroll = synth_lookahead;

constexpr int64_t header_bytes = 44;

void note_error(recording_state& r) {
  if (r.wav_error == 0) r.wav_error = errno != 0 ? errno : EIO;
}

}  // namespace

bool recording_state_valid(const recording_state& r) {
  if (r.wav_error < 0) return false;
  if (r.wav_fd == -1) return true;
  struct stat st;
  return r.wav_fd >= 3 && fstat(r.wav_fd, &st) == 0 && S_ISREG(st.st_mode) &&
         synth_state_valid(r.synth);
}

void record_begin(recording_state& r, int fd, float amplitude) {
  r.wav_fd = fd;
  synth_reset(r.synth, amplitude);
  if (!wav_begin(fd)) note_error(r);
}

void record_until(recording_state& r, double pos) {
  // After a failed write the file ends there: samples written later would
  // not follow on from the ones before.
  if (r.wav_fd < 0 || r.wav_error != 0) return;
  int16_t buf[4096];
  for (;;) {
    const int64_t done = synth_rendered(r.synth);
    // A change at pos (synthesiser pos + preroll) reaches back
    // synth_lookahead samples.
    const int64_t want = static_cast<int64_t>(pos) + preroll - synth_lookahead - done;
    if (want <= 0) return;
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
  struct stat st;
  if (fstat(r.wav_fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int64_t on_disk = st.st_size > header_bytes ? (st.st_size - header_bytes) / 2 : 0;
    if (on_disk < samples) samples = on_disk;
  }
  // A pipe cannot have its header rewritten; that is no error.
  errno = 0;
  if (lseek(r.wav_fd, 0, SEEK_CUR) >= 0 &&
      !wav_write_sizes(r.wav_fd, static_cast<uint64_t>(samples > 0 ? samples : 0)) && errno != 0)
    note_error(r);
  if (close(r.wav_fd) != 0) note_error(r);
  r.wav_fd = -1;
}

}  // namespace tonarello

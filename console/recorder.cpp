#include "recorder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "speaker.h"
#include "wav.h"

namespace tonarello {
namespace {

// A band-limited edge starts ringing synth_lookahead samples before it, so
// the synthesiser runs that far ahead of the file: file sample k is the
// synthesiser's sample k + preroll, and a tone at 0 ms starts on the file's
// first sample.
constexpr int64_t preroll = synth_lookahead;

constexpr int64_t header_bytes = 44;

void note_error(shared_segment& s) {
  if (s.wav_error == 0) s.wav_error = errno != 0 ? errno : EIO;
}

}  // namespace

void record_begin(shared_segment& s, int fd, float amplitude) {
  s.wav_fd = fd;
  synth_reset(s.synth, amplitude);
  if (!wav_begin(fd)) note_error(s);
}

void record_until(shared_segment& s, double pos) {
  // After a failed write the file ends there: samples written later would
  // not follow on from the ones before.
  if (s.wav_fd < 0 || s.wav_error != 0) return;
  int16_t buf[4096];
  for (;;) {
    const int64_t done = synth_rendered(s.synth);
    // A change at pos (synthesiser pos + preroll) reaches back
    // synth_lookahead samples.
    const int64_t want = static_cast<int64_t>(pos) + preroll - synth_lookahead - done;
    if (want <= 0) return;
    const size_t n = static_cast<size_t>(want < 4096 ? want : 4096);
    synth_render(s.synth, buf, n);
    // Only the pre-ringing of an edge at 0 ms lies before the file.
    const int64_t skip = done < preroll ? preroll - done : 0;
    if (skip < static_cast<int64_t>(n) &&
        !wav_append(s.wav_fd, buf + skip, n - static_cast<size_t>(skip))) {
      note_error(s);
      return;
    }
  }
}

void record_change(shared_segment& s, double pos, uint32_t divisor) {
  if (s.wav_fd < 0) return;
  record_until(s, pos);
  synth_change(s.synth, pos + preroll, divisor);
}

void record_finish(shared_segment& s, double end_pos) {
  if (s.wav_fd < 0) return;
  record_until(s, end_pos + 4 * synth_lookahead);
  int64_t samples = synth_rendered(s.synth) - preroll;
  // The header claims only the samples the file holds: after a write error
  // (a full disk) that is fewer than were rendered.
  struct stat st;
  if (fstat(s.wav_fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int64_t on_disk = st.st_size > header_bytes ? (st.st_size - header_bytes) / 2 : 0;
    if (on_disk < samples) samples = on_disk;
  }
  // A pipe cannot have its header rewritten; that is no error.
  errno = 0;
  if (lseek(s.wav_fd, 0, SEEK_CUR) >= 0 &&
      !wav_finish(s.wav_fd, static_cast<uint64_t>(samples > 0 ? samples : 0)) && errno != 0)
    note_error(s);
  if (close(s.wav_fd) != 0) note_error(s);
  s.wav_fd = -1;
}

}  // namespace tonarello

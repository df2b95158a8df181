#include "recorder.h"

#include <unistd.h>

#include "speaker.h"
#include "wav.h"

namespace tonarello {

void record_begin(shared_segment& s, int fd, float amplitude) {
  s.wav_fd = fd;
  synth_reset(s.synth, amplitude);
  wav_begin(fd);
}

void record_until(shared_segment& s, double pos) {
  if (s.wav_fd < 0) return;
  int16_t buf[4096];
  for (;;) {
    const int64_t done = synth_rendered(s.synth);
    // A change at pos reaches back synth_lookahead samples.
    const int64_t want = static_cast<int64_t>(pos) - synth_lookahead - done;
    if (want <= 0) return;
    const size_t n = static_cast<size_t>(want < 4096 ? want : 4096);
    synth_render(s.synth, buf, n);
    wav_append(s.wav_fd, buf, n);
  }
}

void record_change(shared_segment& s, double pos, unsigned freq_hz) {
  if (s.wav_fd < 0) return;
  record_until(s, pos);
  synth_change(s.synth, pos, freq_hz);
}

void record_finish(shared_segment& s, double end_pos) {
  if (s.wav_fd < 0) return;
  record_until(s, end_pos + 4 * synth_lookahead);
  wav_finish(s.wav_fd, static_cast<uint64_t>(synth_rendered(s.synth)));
  close(s.wav_fd);
  s.wav_fd = -1;
}

}  // namespace tonarello

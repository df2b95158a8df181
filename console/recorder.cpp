#include "recorder.h"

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

}  // namespace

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
    // A change at pos (synthesiser pos + preroll) reaches back
    // synth_lookahead samples.
    const int64_t want = static_cast<int64_t>(pos) + preroll - synth_lookahead - done;
    if (want <= 0) return;
    const size_t n = static_cast<size_t>(want < 4096 ? want : 4096);
    synth_render(s.synth, buf, n);
    // Only the pre-ringing of an edge at 0 ms lies before the file.
    const int64_t skip = done < preroll ? preroll - done : 0;
    if (skip < static_cast<int64_t>(n))
      wav_append(s.wav_fd, buf + skip, n - static_cast<size_t>(skip));
  }
}

void record_change(shared_segment& s, double pos, unsigned freq_hz) {
  if (s.wav_fd < 0) return;
  record_until(s, pos);
  synth_change(s.synth, pos + preroll, freq_hz);
}

void record_finish(shared_segment& s, double end_pos) {
  if (s.wav_fd < 0) return;
  record_until(s, end_pos + 4 * synth_lookahead);
  const int64_t samples = synth_rendered(s.synth) - preroll;
  wav_finish(s.wav_fd, static_cast<uint64_t>(samples > 0 ? samples : 0));
  close(s.wav_fd);
  s.wav_fd = -1;
}

}  // namespace tonarello

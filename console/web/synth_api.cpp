// The synthesiser as the page's audio worklet runs it: a module of its own,
// with no imports and no memory shared with anything, over the same
// band-limited synthesiser the terminal edition plays and records with.
//
// The worklet's timeline is the recorder's: output frame k is the
// synthesiser's sample k + synth_lookahead, so that a change at 0 ms can
// still ring in before its edge; positions passed in are output frames, at
// the audio context's rate. Changes come as timer divisors, as the speaker
// module worked them out.
#include <cstdint>

#include "synth.h"

namespace {

tonarello::synth_state synth;
constexpr int block_frames = 4096;
int16_t block[block_frames];
// The samples before output frame 0 are rendered with the first block, so
// that changes placed before it (at frame 0 too) still ring in.
bool primed = false;

}  // namespace

extern "C" {

// speaker: the speaker model, 0 for the ideal square, 1 for the PC's cone
// (tonarello::speaker_model); any other number is taken as 0. A page that
// passes only the first two gets the ideal square.
__attribute__((export_name("synth_start"))) void synth_start(float amplitude, uint32_t rate_hz,
                                                             uint32_t speaker) {
  const auto model = speaker == static_cast<uint32_t>(tonarello::speaker_model::cone)
                         ? tonarello::speaker_model::cone
                         : tonarello::speaker_model::ideal;
  tonarello::synth_reset(synth, amplitude, rate_hz, model);
  primed = false;
}

// Frames already rendered: a change placed before this one plus the
// lookahead arrives too late to sound where it was meant to.
__attribute__((export_name("synth_frames"))) double synth_frames() {
  const int64_t rendered = tonarello::synth_rendered(synth) - tonarello::synth_lookahead;
  return static_cast<double>(rendered > 0 ? rendered : 0);
}

// How far an edge reaches back before its position, in frames: a change
// for frame f must be placed before frame f - synth_lookahead_frames() is
// rendered.
__attribute__((export_name("synth_lookahead_frames"))) int synth_lookahead_frames() {
  return tonarello::synth_lookahead;
}

__attribute__((export_name("synth_set"))) void synth_set(double frame, uint32_t divisor) {
  tonarello::synth_change(synth, frame + tonarello::synth_lookahead, divisor);
}

// Renders count frames (at most block_frames) and returns where they are.
__attribute__((export_name("synth_block"))) int16_t* synth_block(int count) {
  if (count < 0) count = 0;
  if (count > block_frames) count = block_frames;
  if (!primed && count > 0) {
    tonarello::synth_render(synth, block, tonarello::synth_lookahead);
    primed = true;
  }
  tonarello::synth_render(synth, block, static_cast<size_t>(count));
  return block;
}

__attribute__((export_name("synth_pending_changes"))) int synth_pending_changes() {
  return tonarello::synth_pending(synth);
}
}

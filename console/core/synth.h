// The speaker as a band-limited square-wave synthesiser.
//
// A PC speaker sounds 1193181 / floor(1193181 / hz) Hz. Changes of the
// speaker (a pitch, or silence) are placed at exact, fractional sample
// positions on one output timeline; each edge of the square wave is drawn
// as a band-limited step, so no harmonic above the Nyquist frequency folds
// back into the audible band.
//
// synth_state is plain data with no pointers, so it can live in memory
// shared between a program and its child, either of which may go on
// rendering the same timeline. The synthesiser makes no system call and
// renders at whatever rate its output runs at (an audio device at 48 kHz, a
// browser's audio context often at 44.1 kHz).
//
// The square wave may be heard as drawn, or through a model of the small cone
// speaker a PC has, applied to the band-limited samples; its filters' state
// is part of synth_state, so whoever goes on rendering a timeline goes on
// with the cone as it moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tonarello {

// The rate the programs render at: the device's and the recording's.
constexpr int sample_rate_hz = 48000;
constexpr unsigned pit_clock_hz = 1193181;
// Rates a synthesiser accepts.
constexpr uint32_t synth_min_rate_hz = 8000;
constexpr uint32_t synth_max_rate_hz = 192000;

// The timer divisor the speaker takes for a requested whole-hertz tone: 0
// for 18 Hz and below, which cannot be set (the divisor would not fit in 16
// bits). Above the timer clock the divisor is 0 in 16 bits, which the timer
// counts as 65536, as the hardware does.
uint32_t speaker_divisor(unsigned requested_hz);

// The lowest whole-hertz tone for which the speaker takes timer divisor
// `divisor` (0 for 0): speaker_divisor(speaker_tone_hz(d)) is d for every d
// that speaker_divisor gives. A program that goes on from a speaker known
// by its divisor alone sets this tone.
unsigned speaker_tone_hz(uint32_t divisor);

// The frequency the speaker really sounds for a requested whole-hertz one
// (0 where speaker_divisor is 0): the pitch the tests and the benchmarks
// hold what the synthesiser and the outputs render to.
double speaker_freq_hz(unsigned requested_hz);

// Half the length of the band-limited step, in samples: an edge at position p
// changes samples from p - synth_lookahead to p + synth_lookahead.
constexpr int synth_lookahead = 24;

// Changes placed but not yet reached by the rendering. When the queue is
// full a new change replaces the last pending one, so the speaker still ends
// up as it was last asked to be.
constexpr int synth_max_pending = 1024;

// Samples ahead of synth_rendered that edges already drawn may touch: a power
// of two of at least 2 * synth_lookahead, so that a sample index maps onto
// the ring with a mask.
constexpr int synth_ring_samples = [] {
  int n = 1;
  while (n < 2 * synth_lookahead) n *= 2;
  return n;
}();

// How the speaker's own voice is heard. ideal: the band-limited square wave
// as drawn. cone: the square through the small cone speaker a PC has, a
// third-order Butterworth high-pass at cone_high_pass_hz followed by a
// third-order Butterworth low-pass at cone_low_pass_hz.
enum class speaker_model : uint32_t { ideal = 0, cone = 1 };
constexpr double cone_high_pass_hz = 120;
constexpr double cone_low_pass_hz = 4300;

// The model a word names (ideal or cone); false for any other word.
bool speaker_model_named(const char* word, speaker_model& model);

// One pending change: at pos, the speaker takes timer divisor `divisor`
// (0: silence).
struct synth_pending_change {
  double pos = 0;
  uint32_t divisor = 0;
};

struct synth_state {
  // Output samples per second.
  uint32_t rate_hz = 0;
  // Level of a sounding speaker in output units (amplitude * 32767).
  float peak_level = 0;
  speaker_model speaker = speaker_model::ideal;
  // Level of the square wave after the last edge drawn: 0, +peak or -peak.
  float level = 0;
  // Samples finished: [0, rendered).
  int64_t rendered = 0;
  // Band-limiting residue of the edges already drawn, for the samples
  // [rendered, dirty_end), kept at ring[sample % synth_ring_samples]; the
  // output there is level + residue. Every other slot holds 0, so past
  // dirty_end a sample is level alone.
  int64_t dirty_end = 0;
  float ring[synth_ring_samples] = {};

  // The speaker as of the last change drawn: timer divisor (0: silent).
  uint32_t divisor = 0;
  // 1 while the square wave toggles; a silent speaker, or one set above
  // the Nyquist frequency (inaudible once band-limited), does not.
  uint32_t toggling = 0;
  // While toggling, toggle k falls at phase_origin + k * half_period_samples;
  // next_toggle_index is the next one not yet drawn.
  double half_period_samples = 0;
  double phase_origin = 0;
  int64_t next_toggle_index = 0;

  // Changes placed but not yet drawn, a ring of pending_count entries from
  // pending_first, positions non-decreasing.
  uint32_t pending_first = 0;
  uint32_t pending_count = 0;
  synth_pending_change pending[synth_max_pending] = {};
  // The divisor in effect once every pending change is drawn, so that a
  // repeated change can be recognised when it is placed.
  uint32_t last_divisor = 0;

  // The cone's filters as of sample `rendered` (all 0 for the ideal
  // speaker, and for a cone at rest), each section in transposed direct
  // form II: the high-pass's first-order section and its second-order one,
  // then the low-pass's.
  double cone[6] = {};
};
static_assert(std::is_trivially_copyable<synth_state>::value,
              "synth_state lives in shared memory and is copied as bytes");
static_assert(std::is_standard_layout<synth_state>::value, "synth_state lives in shared memory");

// Starts an empty timeline at sample 0, silent, with the given peak level
// (0..1 of full scale), rendering rate_hz samples a second (clamped to
// synth_min_rate_hz..synth_max_rate_hz), heard through `speaker`.
void synth_reset(synth_state& synth, float amplitude, uint32_t rate_hz = sample_rate_hz,
                 speaker_model speaker = speaker_model::ideal);

// Cuts the timeline at sample `at` (0 or later): what sounded stops there
// without an edge drawn, as where a recording is cut back to the moment a
// program died, and the timeline goes on silent from there, at the same
// rate, level and speaker model, with nothing pending and the cone at rest.
void synth_cut(synth_state& synth, int64_t at);

// The cone comes to rest at once, as the speaker of a stream that starts
// afresh from silence: what it still rang with is not heard. Nothing else
// changes (nothing for the ideal speaker).
void synth_rest_cone(synth_state& synth);

// Samples finished so far: [0, synth_rendered(synth)).
int64_t synth_rendered(const synth_state& synth);

// Places a change at position pos (samples since the start, fractional): a
// timer divisor (1..65536, see speaker_divisor) starts the tone or changes
// its pitch without a break in phase; 0 silences it. Positions must not
// decrease; a position earlier than synth_rendered(synth) + synth_lookahead is
// moved to that point. A change to the divisor already in effect, and a
// divisor out of range, change nothing.
void synth_change(synth_state& synth, double pos, uint32_t divisor);

// Renders the next count samples as 16-bit PCM. The caller must have placed
// every change before position synth_rendered(synth) + count + synth_lookahead.
void synth_render(synth_state& synth, int16_t* out, size_t count);

// Changes placed and not yet drawn.
int synth_pending(const synth_state& synth);

// Whether a state that came from elsewhere (memory another process wrote)
// is one synth_reset, synth_change and synth_render could have produced,
// closely enough that rendering from it is safe.
bool synth_state_valid(const synth_state& synth);

}  // namespace tonarello

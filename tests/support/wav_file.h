// Reading back what the speaker recorded, and measuring it: where tones start
// and stop, their pitches, and how clean their spectrum is.
//
// The analysis assumes a recording of the console's speaker: silence is
// exact zero (or close to it), a tone is a square wave of one level that
// starts on a rising edge, and tones of a tune follow each other either with
// a rest between them or with a change of pitch and no break.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

constexpr double wav_rate_hz = 48000.0;

// The samples of a 16-bit PCM mono 48000 Hz WAV file. Throws
// std::runtime_error, naming the fault, if the file cannot be read or any
// header field is not what the console writes (RIFF and data sizes must
// match the file's length).
std::vector<int16_t> read_wav(const std::string& path);

// How a WAV gives its sizes: the true ones (a file, its header rewritten as
// it grows), or, where the header cannot be rewritten (a pipe), the
// length-unknown convention: 0xFFFFFFFF in the RIFF and data sizes, the
// samples running to the end of the stream.
enum class wav_sizes { true_sizes, length_unknown };
// The samples of a WAV held in text, checked as read_wav checks a file
// (name: what to call it in the error), its sizes given as `sizes` says.
std::vector<int16_t> parse_wav(const std::string& text, const std::string& name, wav_sizes sizes);

// One tone: from start_sample to end_sample (fractional sample positions)
// at freq_hz.
struct tone_segment {
  double start_sample = 0;
  double end_sample = 0;
  double freq_hz = 0;  // 0 when the tone is too short to have a pitch

  double start_ms() const { return start_sample * 1000.0 / wav_rate_hz; }
  double end_ms() const { return end_sample * 1000.0 / wav_rate_hz; }
  double duration_ms() const { return end_ms() - start_ms(); }
};

// The tones of a recording, in order.
//
// A tone starts and stops where the signal crosses half the tone's level on
// its way from silence and back: within 0.1 sample of where the speaker was
// switched, or 1.5 samples when that falls within a sample of one of the
// wave's own edges (the two edges merge). Silence shorter than 1 ms does not
// end a tone. Where the pitch changes without a break the boundary is worked
// out from the half-period that straddles the change (the speaker keeps its
// phase): within 0.2 sample for neighbouring semitones. Two tones of the
// same pitch in a row cannot be told apart and come back as one.
//
// freq_hz comes from the spacing of the zero crossings, each located to a
// few thousandths of a sample from the area under its edge: within 0.02% for
// a tone of 20 half-periods or more (90 ms at 110 Hz, 17 ms at 600 Hz),
// proportionally better for longer ones. A tone must span at least three
// zero crossings to be told from its neighbour, and neighbouring pitches
// must differ by more than 2% (a semitone is 6%). These figures hold up to
// about 1 kHz, where the edges begin to overlap.
std::vector<tone_segment> tone_segments(const std::vector<int16_t>& x);

// Positions where a sounding signal crosses zero, found with hysteresis:
// the signal must pass -threshold and +threshold in turn, so ringing near
// silence is not counted. Linearly interpolated between samples, which puts
// a band-limited edge up to 0.05 sample off (tone_segments does better).
std::vector<double> zero_crossings(const int16_t* x, size_t count, double threshold);

// In-place radix-2 FFT; the size must be a power of two.
void fft(std::vector<std::complex<double>>& data);

// The power of everything that is not a harmonic of fundamental_hz, between
// low_hz and high_hz, relative to the power of the fundamental, in dB. Uses
// the longest power-of-two prefix of the samples under a 7-term
// Blackman-Harris window, whose leakage (below -160 dB) does not limit the
// measure. Bins within 8 bins (about 1.5 Hz for 5.5 s) of a harmonic count
// as that harmonic.
double non_harmonic_db(const std::vector<double>& samples, double fundamental_hz,
                       double low_hz = 20.0, double high_hz = 5000.0);

// The amplitude of the sinusoid at freq_hz in x[0, count), sampled at
// rate_hz: the windowed spectrum taken at freq_hz itself under the 7-term
// Blackman-Harris window, whose leakage from anything more than 8 * rate_hz
// / count Hz away lies below -160 dB.
double sinusoid_amplitude(const int16_t* x, size_t count, double freq_hz, double rate_hz);

// The model of a PC's small cone speaker, as an analog filter: a third-order
// Butterworth high-pass at 120 Hz, then a third-order Butterworth low-pass
// at 4300 Hz. Its gain at freq_hz (1 in the passband).
double cone_model_gain(double freq_hz);

// For a steady square wave of freq_hz in x[0, count), heard through a cone:
// how far, in dB, each odd harmonic from the 3rd to the 9th stands from
// where it should against the fundamental (a square's 1/k, times the
// model's gain at k * freq_hz over its gain at freq_hz). Four figures, 3rd
// harmonic first.
std::vector<double> cone_harmonics_off_db(const int16_t* x, size_t count, double freq_hz,
                                          double rate_hz);

}  // namespace support

#include "midi_keys.h"

#include <cmath>

namespace tonarello {

const chart_key chart_keys[chart_key_count] = {
    {'a', 123}, {'s', 130}, {'d', 146}, {'f', 164}, {'j', 174}, {'k', 196}, {'l', 220},
    {';', 246}, {'q', 261}, {'w', 293}, {'e', 329}, {'r', 349}, {'u', 392}, {'i', 440},
    {'o', 493}, {'p', 523}, {'z', 116}, {'x', 137}, {'c', 154}, {'m', 184}, {',', 207},
    {'.', 233}, {'1', 276}, {'2', 310}, {'5', 369}, {'7', 415}, {'8', 466}, {'[', 554},
};

namespace {

// A frequency as a MIDI note number, fractional: A4, 440 Hz, is 69, and a
// semitone is 1.
double pitch_of(double freq_hz) { return 69.0 + 12.0 * std::log2(freq_hz / 440.0); }

}  // namespace

int midi_note_key(int note) {
  if (note < 0 || note > 127) return no_key;
  double lowest = 1e9;
  double highest = -1e9;
  for (const chart_key& k : chart_keys) {
    lowest = std::fmin(lowest, pitch_of(k.freq_hz));
    highest = std::fmax(highest, pitch_of(k.freq_hz));
  }
  // The chart's range in whole notes; it spans more than an octave, so
  // every note folds into it.
  const int low_note = static_cast<int>(std::lround(lowest));
  const int high_note = static_cast<int>(std::lround(highest));
  while (note < low_note) note += 12;
  while (note > high_note) note -= 12;
  int best = no_key;
  double best_distance = 1.0;  // less than a semitone away
  for (const chart_key& k : chart_keys) {
    const double distance = std::fabs(pitch_of(k.freq_hz) - note);
    if (distance < best_distance) {
      best = k.code;
      best_distance = distance;
    }
  }
  return best;
}

int midi_parser::feed(unsigned char byte) {
  if (byte >= 0xf8) return no_key;  // real time: may come between any two bytes
  if (byte >= 0xf0) {
    // System common and exclusive: no running status, and their data
    // belong to nothing.
    status_ = 0;
    return no_key;
  }
  if (byte >= 0x80) {
    status_ = byte;
    data_count_ = 0;
    const int kind = byte >> 4;
    data_needed_ = kind == 0xc || kind == 0xd ? 1 : 2;  // program change, channel pressure
    return no_key;
  }
  if (status_ == 0) return no_key;
  data_[data_count_++] = byte;
  if (data_count_ < data_needed_) return no_key;
  data_count_ = 0;
  if ((status_ >> 4) == 0x9 && data_[1] > 0) return midi_note_key(data_[0]);
  return no_key;
}

}  // namespace tonarello

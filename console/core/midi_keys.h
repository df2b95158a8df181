// A MIDI keyboard as one more source of keys: a note-on is the key of the
// play mode's chart whose pitch is nearest the note's, folded by octaves
// into the chart's range; every other message gives nothing (a one-voice
// piano takes the last note pressed and ignores velocity and note-offs).
// Pure: a source of MIDI bytes feeds them to a midi_parser and hands the
// codes it gives to its queue of keys (key_reader::push) as typed keys.
#pragma once

#include <cstddef>

namespace tonarello {

// A note key of the play mode's chart: the code its key types (letters in
// lower case, as typed without Shift) and the tone it starts, in hertz.
struct chart_key {
  int code;
  int freq_hz;
};

// The chart's 28 note keys, in the order the menu program's play mode
// lists them.
constexpr size_t chart_key_count = 28;
extern const chart_key chart_keys[chart_key_count];

// No key.
constexpr int no_key = -1;

// The key code a note-on of MIDI note number note (0-127, 60 being middle
// C) types: the chart's key whose pitch is nearest the note's, once the
// note is folded by octaves into the chart's range, if it lies less than a
// semitone away; no_key otherwise.
int midi_note_key(int note);

// MIDI bytes as they come from a port, any number at a time: running
// status, a note-on of velocity 0 being a note-off, real-time bytes among
// a message's bytes, system exclusive messages and the other system
// messages skipped.
class midi_parser {
 public:
  // The key code of the note-on this byte completes, or no_key.
  int feed(unsigned char byte);

 private:
  // The channel message the data bytes belong to, kept as running
  // status; 0 when they belong to nothing.
  unsigned char status_ = 0;
  int data_needed_ = 0;
  int data_count_ = 0;
  unsigned char data_[2] = {0, 0};
};

}  // namespace tonarello

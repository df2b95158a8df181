// The menu program's 28 note keys in play mode, letters by their upper
// case: the key's code, the note it starts and the background of the
// prompts after it. The end-to-end tests check the program against this
// table, and the documentation test checks the manual and README by it.
#pragma once

namespace testing_support {

struct note_key {
  char key;
  const char* note;
  int freq_hz;
  int bg;
};

inline constexpr note_key kNoteKeys[] = {
    {'A', "B2", 123, 0},  {'S', "C3", 130, 1},  {'D', "D3", 146, 2},  {'F', "E3", 164, 3},
    {'J', "F3", 174, 4},  {'K', "G3", 196, 5},  {'L', "A3", 220, 6},  {';', "B3", 246, 7},
    {'Q', "C4", 261, 0},  {'W', "D4", 293, 1},  {'E', "E4", 329, 2},  {'R', "F4", 349, 3},
    {'U', "G4", 392, 4},  {'I', "A4", 440, 5},  {'O', "B4", 493, 6},  {'P', "C5", 523, 7},
    {'Z', "A#2", 116, 0}, {'X', "C#3", 137, 1}, {'C', "D#3", 154, 2}, {'M', "F#3", 184, 5},
    {',', "G#3", 207, 6}, {'.', "A#3", 233, 7}, {'1', "C#4", 276, 1}, {'2', "D#4", 310, 2},
    {'5', "F#4", 369, 3}, {'7', "G#4", 415, 4}, {'8', "A#4", 466, 5}, {'[', "C#5", 554, 6},
};

}  // namespace testing_support

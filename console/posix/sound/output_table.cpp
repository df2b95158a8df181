// The terminal edition's outputs of the speaker, in TONARELLO_AUDIO's
// order: the table that native/outputs.cpp goes through. Each edition has
// its own, the rows it can open; a new output is a file of its own, which
// defines its row, and a line here.
#include <cstddef>
#include <iterator>

#include "output.h"

namespace tonarello {

// Each row is defined in its output's file.
extern const output device_output;
extern const output none_output;
extern const output pcspkr_output;
extern const output recorder_output;
extern const output null_output;

// The first row is the default.
extern const output* const output_table[] = {
    &device_output,    // device.cpp: the audio device, through a module
    &none_output,      // native/outputs.cpp: silence
    &pcspkr_output,    // pcspkr.cpp: the Linux PC speaker
    &recorder_output,  // recorder.cpp: a WAV file
    &null_output,      // native/null_output.cpp: nowhere, the changes counted (for tests)
};
extern const size_t output_count = std::size(output_table);

}  // namespace tonarello

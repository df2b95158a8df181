// The speaker's outputs, in TONARELLO_AUDIO's order: the table that
// outputs.cpp goes through. A new output is a file of its own, which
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
    &none_output,      // outputs.cpp: silence
    &pcspkr_output,    // pcspkr.cpp: the Linux PC speaker
    &recorder_output,  // recorder.cpp: a WAV file
    &null_output,      // null.cpp: nowhere, the changes counted (for tests)
};
extern const size_t output_count = std::size(output_table);

}  // namespace tonarello

// The speaker's outputs, in one table (outputs.cpp): the audio device, none,
// the PC speaker and the WAV recording. Each output's own file says how
// TONARELLO_AUDIO names it, what it opens, its sink, the descriptor a child
// keeps for it and how a crash silences it; the functions below go through
// the table and know no output by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "output.h"
#include "speaker_out.h"

namespace tonarello {

// The output TONARELLO_AUDIO's value names (with path set for one that
// takes a path); the default (unset or empty) is the first row's. Null,
// with why, for a value no output takes.
const output* output_named(const char* value, std::string& path, std::string& why);

// The speaker with the outputs a program has: the top program (owns_outputs)
// sets up the one it chose, then every program takes the sinks of the
// outputs it has (a child those its parent's segment names).
std::unique_ptr<speaker_out> start_speaker(const output_parts& parts, const output* chosen,
                                           bool owns_outputs, const output_setup& setup);

// The descriptors a child keeps open for the outputs.
std::vector<int> output_descriptors(const output_parts& parts);

// Silences what would go on sounding after the process (the PC speaker; an
// audio device goes with the process). Async-signal-safe.
void silence_outputs_now();

}  // namespace tonarello

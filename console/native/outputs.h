// The speaker's outputs, in one table that each edition lists (the
// terminal edition's posix/sound/output_table.cpp: the audio device, none,
// the PC speaker, the WAV recording and the null output). Each
// output's own file says how TONARELLO_AUDIO names it, what it opens, its
// sink, the descriptor a child keeps for it, how a crash silences it and
// its part of the segment; the functions below go through the table and
// know no output by name.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The outputs' area of a segment holds every row's part, each after the
// one before at its alignment (at most that of std::max_align_t, which
// the area starts at): its size.
size_t output_area_bytes();

// Where each row's part lies in the outputs' area, in the table's order,
// and whether it is handed back (one in the mapping only is not).
struct output_place {
  size_t offset;
  size_t bytes;
  bool handed_back;
};
std::vector<output_place> output_places();

// The outputs' parts of a segment, for the segment's own calls (shared.h);
// area is the outputs' area of one copy of it.
// Makes every part afresh, for a top program.
void make_output_parts(unsigned char* area);
// Whether every part passes its output's check (a child adopting it).
bool output_parts_valid(const unsigned char* area);
// Copies the parts a child hands back (every one not in the mapping only).
void copy_output_parts(unsigned char* to, const unsigned char* from);
// Whether each part a child handed back (back) goes on from own's.
bool output_parts_follow(const unsigned char* own, const unsigned char* back);
// After a child ended at ended_ns of score time: each output takes over
// what it handed back (back; null when the hand-back was refused).
void take_back_output_parts(unsigned char* own, const unsigned char* back, int64_t ended_ns);

// The first output whose file could not be written, with the error
// (errno), for the top program's report at its end; null: none.
const output* output_in_error(const unsigned char* area, int& error);

}  // namespace tonarello

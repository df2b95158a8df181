// The recording's format and how the synthesiser feeds it, the same for
// every native edition: 16-bit PCM mono WAV at the synthesiser's sample
// rate, its positions in samples since the top program started. The
// file's own calls (writing, seeking, cutting it back) are the platform's
// (posix/sound/recorder.h), which writes what these make.
#pragma once

#include <cstddef>
#include <cstdint>

#include "synth.h"

namespace tonarello {

// The header, then the samples, two bytes each.
constexpr int64_t wav_header_bytes = 44;
constexpr int64_t wav_sample_bytes = 2;
// Where the header's two sizes lie, four bytes each.
constexpr int64_t wav_riff_size_at = 4;
constexpr int64_t wav_data_size_at = 40;

// The header of an empty file; with length_known false, one whose sizes
// say the length is unknown (0xFFFFFFFF), as on a file that cannot seek
// (a pipe): readers then take the samples to the end of the stream.
void wav_header(unsigned char (&header)[wav_header_bytes], bool length_known);
// The header's two sizes for a file of total_samples samples, as they lie
// at wav_riff_size_at and wav_data_size_at. False when they do not fit
// their 32-bit fields: then they are capped.
bool wav_sizes(uint64_t total_samples, unsigned char (&riff)[4], unsigned char (&data)[4]);
// Samples as they lie in the file (little-endian whatever the machine):
// count of them into 2 * count bytes.
void wav_sample_data(const int16_t* samples, size_t count, unsigned char* out);
// The samples a file of file_bytes holds after its header.
int64_t wav_samples_in(int64_t file_bytes);

// A band-limited edge starts ringing synth_lookahead samples before it, so
// the synthesiser runs that far ahead of the file: file sample k is the
// synthesiser's sample k + recording_preroll, and a tone at 0 ms starts on
// the file's first sample.
constexpr int64_t recording_preroll = synth_lookahead;

// The recording's position of score time at_ns.
double recording_pos(int64_t at_ns);
// The samples written so far, by this program and any before it.
int64_t recording_samples_written(const synth_state& synth);
// Renders the next of the samples that no later change can touch any more,
// up to pos, at most buf_count of them into buf. Returns how many were
// rendered (0: none is left to render); the file's go from buf + skip (only
// the pre-ringing of an edge at 0 ms lies before the file).
size_t recording_render(synth_state& synth, double pos, int16_t* buf, size_t buf_count,
                        size_t& skip);
// A change of the speaker at pos to timer divisor `divisor` (0: silence),
// once what lies before it has been rendered.
void recording_change(synth_state& synth, double pos, uint32_t divisor);
// Where rendering goes up to at the end, end_pos: far enough for the last
// edge to settle.
double recording_settled(double end_pos);

// Once a child that recorded has ended at ended_pos: whether its parent
// goes on from the synthesiser the child handed back (back_written: the
// samples that one says it wrote; negative: nothing handed back), which it
// may where that is what the file holds (held samples) and no more than
// the child's end. Otherwise the file is to be cut back to its first keep
// samples, where the parent goes on silent.
bool recording_goes_on_from_child(int64_t back_written, int64_t held, double ended_pos,
                                  int64_t& keep);

}  // namespace tonarello

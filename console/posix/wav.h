// 16-bit PCM mono WAV files at the synthesiser's sample rate, written through
// a file descriptor so that a program and its child can append to one file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tonarello {

// Writes a header for an empty file at offset 0.
bool wav_begin(int fd);
// Appends samples at the descriptor's current offset.
bool wav_append(int fd, const int16_t* samples, size_t count);
// Rewrites the header's sizes for total_samples samples.
bool wav_write_sizes(int fd, uint64_t total_samples);

}  // namespace tonarello

// The segment a program hands to the child it starts: the screen cells and
// cursor, what the terminal shows, the clock, and the speaker (the queue of
// tone changes its parent's audio device plays, and the recording). Children
// find it through an inherited descriptor named in the environment, check it
// thoroughly and work on a copy of it: any process of the same user could
// write into the segment at any time. The descriptor is sealed at its size,
// so the mapping can never shrink under a reader.
#pragma once

#include <atomic>
#include <cstdint>

#include "change_queue.h"
#include "render.h"
#include "screen.h"
#include "speaker.h"
#include "viewport.h"

namespace tonarello {

constexpr uint64_t shared_magic = 0x544f4e4152454c4cULL;
constexpr uint32_t shared_version = 3;
constexpr const char* shared_env = "TONARELLO_SHARED";

struct shared_segment {
  uint64_t magic = 0;
  uint32_t version = 0;
  uint32_t size_bytes = 0;
  int32_t creator_pid = 0;

  // The screen: cells and cursor of the model, and what the terminal shows.
  screen_cells cells;
  screen_pos cursor;
  terminal_view view;
  row_choice rows;          // which row a 24-row terminal leaves out
  uint8_t full_screen = 0;  // the model is drawn on the terminal
  uint8_t size_notice = 0;  // the terminal shows the notice that it is too small

  // The clock: time since the top program started.
  uint8_t virtual_clock = 0;
  int64_t origin_ns = 0;
  int64_t virtual_ms = 0;

  // The speaker as the programs last set it.
  uint32_t freq_hz = 0;
  // The top program's audio device plays what is queued here.
  std::atomic<uint32_t> queue_consumer{0};
  change_queue queue;
  // While the device runs (heard_known 1), the sound heard at monotonic
  // time x was asked for at x - heard_lag_ns.
  std::atomic<uint32_t> heard_known{0};
  std::atomic<int64_t> heard_lag_ns{0};
  // Monotonic score time of the last change queued.
  int64_t last_change_ns = 0;
  // The recording, when the speaker goes to a WAV file.
  int32_t wav_fd = -1;
  synth_state synth;
  // The Linux PC speaker, when the speaker is the real one.
  int32_t pcspkr_fd = -1;

  // The first write error (errno) on the recording and on the trace, of this
  // program or of a child: the top program reports them at its end.
  int32_t wav_error = 0;
  int32_t trace_error = 0;
};

// Creates a fresh segment for a top program, in memory a child can inherit.
// Returns nullptr only if no memory at all could be had.
shared_segment* create_shared_segment(int& fd);

// The segment named by the environment, if it is present, sealed, sound and
// made by this process's parent: a private copy, checked, which the program
// works on, and in live the shared mapping, for publish_segment and the tone
// queue. Otherwise nullptr (the program runs as if started alone).
shared_segment* attach_shared_segment(int& fd, shared_segment*& live);
// The same for a given descriptor and parent, without the environment.
shared_segment* adopt_shared_segment(int candidate, int parent_pid, shared_segment*& live);

// Writes what a child's copy holds back into the shared mapping, for its
// parent to go on from: everything but the header and the tone queue, which
// lives in the mapping only.
void publish_segment(shared_segment& live, const shared_segment& own);

// Checks every field a child relies on; exposed for the tests.
bool shared_segment_valid(const shared_segment& s, int parent_pid);

}  // namespace tonarello

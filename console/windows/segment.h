// What a Windows program shares with the child it starts: the screen, what
// the console shows, the clock, the speaker as last set, the trace's first
// error and the recording, in a file mapping the child inherits, named in the
// environment by its handle. Any process of the same user could write into
// the mapping, so no program works on it: each works on a copy of its own,
// a child checks the mapping as it adopts it and publishes its copy back as
// it goes, and the parent takes back only what passes the same checks and
// follows on from its own copy.
#pragma once

#include <cstdint>
#include <string>

#include "posix/clock.h"
#include "recorder.h"
#include "render.h"
#include "screen.h"
#include "speaker_out.h"
#include "viewport.h"
#include "wasapi.h"
#include "windows_api.h"

namespace tonarello {

constexpr uint64_t win_segment_magic = 0x544f4e4152454c57ULL;
constexpr uint32_t win_segment_version = 2;
constexpr const char* win_segment_env = "TONARELLO_SHARED";

struct win_segment {
  uint64_t magic = 0;
  uint32_t version = 0;
  uint32_t size_bytes = 0;
  uint32_t creator_pid = 0;
  screen_memory screen;
  terminal_view view;  // what the console shows
  row_choice rows;     // which row a 24-row console leaves out
  uint8_t model_shown = 0;
  clock_state clock;
  speaker_state speaker;
  int32_t trace_error = 0;  // the first failed write's Windows error code
  win_recording_state recording;
};

// Where the device's area lies in the mapping, after the segment.
constexpr size_t device_area_offset =
    (sizeof(win_segment) + alignof(device_area) - 1) / alignof(device_area) * alignof(device_area);
constexpr size_t mapping_bytes = device_area_offset + sizeof(device_area);

// The mapping and its view: the segment, and the device's area, which lives
// in the mapping only (never copied), where the programs and the device's
// thread all reach it.
struct win_mapping {
  HANDLE handle = nullptr;
  win_segment* live = nullptr;
  device_area* area = nullptr;
};

// A fresh mapping for a top program, inheritable; false without one.
bool create_segment(win_mapping& mapping);
// The mapping the environment names, if its header is one a parent made:
// the live view in mapping and, in own, a copy whose every part passes its
// check (the device's area only where its queue is one a program could
// have left). False (the program runs as if alone) otherwise.
bool adopt_segment(win_mapping& mapping, win_segment& own);
// "TONARELLO_SHARED=handle", for a child.
std::string segment_assignment(const win_mapping& mapping);

// A child's copy back into the mapping (all but the header).
void publish_segment(win_segment& live, const win_segment& own);
// Before a child starts: the parent's copy, header and all.
void hand_over_segment(win_segment& live, const win_segment& own);
// Whether what a child handed back can be gone on from: every part passes
// its check, the header is own's, the clock has gone no backwards and the
// recording follows on from own's.
bool segment_follows_on(const win_segment& own, const win_segment& back);
// Exposed for the tests: every part's check.
bool segment_valid(const win_segment& s);

}  // namespace tonarello

// The segment a program hands to the child it starts: one part per module
// that keeps state across programs, each plain data, each checked by its
// owner; the speaker's outputs keep theirs in one area, where each
// output's row (native/output.h) places, checks and takes back its own. Children find it through an
// inherited descriptor named in the environment. Any process of the same user could write into the
// segment at any time, so no program works on it: each works on a copy of its own. A child checks
// the segment thoroughly as it adopts it and publishes its copy back as it goes; the parent hands
// its copy over before the child starts and, once the child has ended, takes back only what passes
// the same checks. The descriptor is sealed at its size, so the mapping can never shrink under a
// reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "clock.h"
#include "output.h"
#include "screen.h"
#include "speaker_out.h"
#include "trace.h"
#include "tty/display.h"

namespace tonarello {

constexpr uint64_t shared_magic = 0x544f4e4152454c4cULL;
constexpr uint32_t shared_version = 5;
constexpr const char* shared_env = "TONARELLO_SHARED";

struct segment_header {
  uint64_t magic = 0;
  uint32_t version = 0;
  uint32_t size_bytes = 0;
  int32_t creator_pid = 0;
};

struct shared_segment {
  segment_header header;
  screen_memory screen;   // the screen model's (screen.h)
  display_state display;  // what the terminal shows (display.h)
  clock_state clock;      // the score clock (clock.h)
  speaker_state speaker;  // the speaker as last set (speaker_out.h)
  trace_state trace;      // the trace's first error (trace.h)

  // The outputs' parts (native/outputs.h), each where its row places it, in
  // the area that follows the struct: a segment is shared_segment_bytes()
  // long. new gives a segment that room and makes the parts afresh; a
  // mapping is made that long.
  unsigned char* outputs();
  const unsigned char* outputs() const;

  static void* operator new(size_t bytes);
  static void* operator new(size_t bytes, const std::nothrow_t& tag) noexcept;
  static void* operator new(size_t /*bytes*/, void* at) noexcept { return at; }
  static void operator delete(void* at) noexcept;
  static void operator delete(void* at, const std::nothrow_t& tag) noexcept;
  static void operator delete(void* /*at*/, void* /*place*/) noexcept {}
};

// Where the outputs' area begins in a segment.
constexpr size_t segment_outputs_offset = (sizeof(shared_segment) + alignof(std::max_align_t) - 1) /
                                          alignof(std::max_align_t) * alignof(std::max_align_t);

inline unsigned char* shared_segment::outputs() {
  return reinterpret_cast<unsigned char*>(this) + segment_outputs_offset;
}
inline const unsigned char* shared_segment::outputs() const {
  return reinterpret_cast<const unsigned char*>(this) + segment_outputs_offset;
}

// How long a segment is, the outputs' parts included.
size_t shared_segment_bytes();

// Creates a fresh segment for a top program, in memory a child can inherit.
// Returns nullptr only if no memory at all could be had.
shared_segment* create_shared_segment(int& fd);

// A private copy of a segment, for a program to work on (an output's part
// that lives in the mapping only, the device's queue, is left out);
// nullptr without memory.
shared_segment* copy_segment(const shared_segment& from);

// The segment named by the environment, if it is present, sealed, sound and
// made by this process's parent: a private copy, checked, which the program
// works on, and in live the shared mapping, for publish_segment and the
// device's queue. Otherwise nullptr (the program runs as if started alone);
// from_parent then says whether the parent made the segment all the same (its
// header is the parent's, some part failed its check): a TONARELLO parent,
// which reads the terminal while this program runs.
shared_segment* attach_shared_segment(int& fd, shared_segment*& live, bool& from_parent);
// The same for a given descriptor and parent, without the environment.
shared_segment* adopt_shared_segment(int candidate, int parent_pid, shared_segment*& live,
                                     bool* from_parent = nullptr);

// Writes what a child's copy holds back into the shared mapping, for its
// parent to go on from: every part but the header and those that live in
// the mapping only.
void publish_segment(shared_segment& live, const shared_segment& own);

// Before a child starts: the program's copy, header included, into the
// mapping, for the child to adopt.
void hand_over_segment(shared_segment& live, const shared_segment& own);

// Whether what a child handed back (a copy of the mapping, taken once it
// ended) can be gone on from by the program whose copy is own: each part
// passes the check a child makes when it adopts a segment, and follows on
// from own (the same header, the same clock gone no backwards, and each
// output's part going on from own's as its row says).
bool segment_follows_on(const shared_segment& own, const shared_segment& back);

// After a child ended: takes over what back holds of the parts a child
// hands back (the screen, what the terminal shows, the clock, the speaker,
// the trace's first error), and has each output take back its part as its
// row says, at the moment the child's end was seen. back is null when what
// the child handed back was refused (segment_follows_on): the outputs then
// go on from what own holds, and nothing else changes.
void take_back_segment(shared_segment& own, const shared_segment* back);

// Checks the header and has each part checked by its owner; exposed for the
// tests.
bool shared_segment_valid(const shared_segment& segment, int parent_pid);

}  // namespace tonarello

/*
 * Passes a run's state between a parent and its child through an inheritable file mapping. A top
 * program creates the mapping, and hand_over_segment fills it before a child starts; the child
 * finds the handle in its environment, adopts a checked copy and publishes its parts back. The
 * parent goes on from them only if segment_follows_on accepts them.
 */
#include "segment.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tonarello {
namespace {

// Zeroed memory fails at the magic, another layout at the size, and a segment this very process
// made is no parent's.
bool header_is_a_parents(const win_segment& s) {
  return s.magic == win_segment_magic && s.version == win_segment_version &&
         s.size_bytes == sizeof(win_segment) && s.creator_pid != 0 &&
         s.creator_pid != GetCurrentProcessId();
}

// A part added to win_segment must be added here too, or a child's changes to it never reach the
// parent.
void copy_parts(win_segment& to, const win_segment& from) {
  to.screen = from.screen;
  to.view = from.view;
  to.rows = from.rows;
  to.model_shown = from.model_shown;
  to.clock = from.clock;
  to.speaker = from.speaker;
  to.trace_error = from.trace_error;
  to.recording = from.recording;
}

}  // namespace

bool segment_valid(const win_segment& s) {
  return screen_memory_valid(s.screen) && terminal_view_valid(s.view) && row_choice_valid(s.rows) &&
         s.model_shown <= 1 && clock_state_valid(s.clock) && speaker_state_valid(s.speaker) &&
         s.trace_error >= 0 && recording_state_valid(s.recording);
}

bool create_segment(win_mapping& mapping) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  mapping.handle = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE, 0,
                                      mapping_bytes, nullptr);
  if (!mapping.handle) return false;
  void* view = MapViewOfFile(mapping.handle, FILE_MAP_ALL_ACCESS, 0, 0, mapping_bytes);
  if (!view) {
    CloseHandle(mapping.handle);
    mapping.handle = nullptr;
    return false;
  }
  mapping.live = static_cast<win_segment*>(view);
  // Only the device's area is constructed here. The segment stays zeroed, which no child adopts,
  // until hand_over_segment writes it.
  mapping.area = new (static_cast<unsigned char*>(view) + device_area_offset) device_area();
  return true;
}

bool adopt_segment(win_mapping& mapping, win_segment& own) {
  const char* named = std::getenv(win_segment_env);
  if (!named || !*named) return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(named, &end, 10);
  // Trailing characters are refused ("12x" stops at the x), and 0 also covers text without digits.
  if (*end || value == 0) return false;
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  // A view of mapping_bytes fails on a mapping that is shorter, or on a
  // handle that is no mapping.
  void* view = MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, mapping_bytes);
  if (!view) return false;
  auto* live = static_cast<win_segment*>(view);
  // Copied first and checked afterwards, so that another process writing to the mapping cannot
  // change what has passed. A refusal therefore leaves own overwritten.
  std::memcpy(static_cast<void*>(&own), live, sizeof own);
  if (!header_is_a_parents(own) || !segment_valid(own)) {
    UnmapViewOfFile(live);
    return false;
  }
  mapping.handle = handle;
  mapping.live = live;
  auto* area =
      reinterpret_cast<device_area*>(static_cast<unsigned char*>(view) + device_area_offset);
  // A bad queue costs only the device: area stays null and the adoption still succeeds.
  if (queue_valid(area->queue)) mapping.area = area;
  return true;
}

std::string segment_assignment(const win_mapping& mapping) {
  return std::string(win_segment_env) + "=" +
         std::to_string(
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mapping.handle)));
}

void publish_segment(win_segment& live, const win_segment& own) { copy_parts(live, own); }

void hand_over_segment(win_segment& live, const win_segment& own) {
  std::memcpy(static_cast<void*>(&live), &own, sizeof own);
}

bool segment_follows_on(const win_segment& own, const win_segment& back) {
  return back.magic == own.magic && back.version == own.version &&
         back.size_bytes == own.size_bytes && back.creator_pid == own.creator_pid &&
         segment_valid(back) && clock_state_follows(own.clock, back.clock) &&
         recording_follows(own.recording, back.recording);
}

}  // namespace tonarello

#include "shared.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "outputs.h"

namespace tonarello {
namespace {

bool parse_fd(const char* text, int& fd) {
  if (!text || !*text) return false;
  long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 65535) return false;
  }
  // 0-2 are the terminal; a segment never lives there.
  if (value < 3) return false;
  fd = static_cast<int>(value);
  return true;
}

constexpr unsigned required_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// The header a segment made by parent_pid has.
bool header_valid(const segment_header& h, int parent_pid) {
  return h.magic == shared_magic && h.version == shared_version &&
         h.size_bytes == shared_segment_bytes() && h.creator_pid == parent_pid;
}

}  // namespace

size_t shared_segment_bytes() { return segment_outputs_offset + output_area_bytes(); }

void* shared_segment::operator new(size_t bytes, const std::nothrow_t& tag) noexcept {
  (void)bytes;  // the struct's, which the segment's length includes
  const size_t length = shared_segment_bytes();
  void* at = ::operator new(length, tag);
  if (!at) return nullptr;
  std::memset(at, 0, length);
  make_output_parts(static_cast<unsigned char*>(at) + segment_outputs_offset);
  return at;
}

void* shared_segment::operator new(size_t bytes) {
  void* at = operator new(bytes, std::nothrow);
  if (!at) throw std::bad_alloc();
  return at;
}

void shared_segment::operator delete(void* at) noexcept { ::operator delete(at); }
void shared_segment::operator delete(void* at, const std::nothrow_t& tag) noexcept {
  ::operator delete(at, tag);
}

shared_segment* create_shared_segment(int& fd) {
  fd = memfd_create("tonarello-screen", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  void* memory = MAP_FAILED;
  if (fd >= 0 && ftruncate(fd, static_cast<off_t>(shared_segment_bytes())) == 0 &&
      fcntl(fd, F_ADD_SEALS, required_seals) == 0) {
    memory = mmap(nullptr, shared_segment_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (memory == MAP_FAILED) {
    // Without a descriptor a child cannot share the screen; it will run as
    // if started alone, which is still correct, only less seamless.
    if (fd >= 0) close(fd);
    fd = -1;
    memory = mmap(nullptr, shared_segment_bytes(), PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
  }
  auto* segment = new (memory) shared_segment();
  // Each as its row makes it; what an output sets up for a run, its
  // begin does (start_speaker).
  make_output_parts(segment->outputs());
  segment->header.magic = shared_magic;
  segment->header.version = shared_version;
  segment->header.size_bytes = shared_segment_bytes();
  segment->header.creator_pid = static_cast<int32_t>(getpid());
  return segment;
}

bool shared_segment_valid(const shared_segment& segment, int parent_pid) {
  if (!header_valid(segment.header, parent_pid)) return false;
  return screen_memory_valid(segment.screen) && display_state_valid(segment.display) &&
         clock_state_valid(segment.clock) && speaker_state_valid(segment.speaker) &&
         trace_state_valid(segment.trace) && output_parts_valid(segment.outputs());
}

shared_segment* copy_segment(const shared_segment& from) {
  auto* own = new (std::nothrow) shared_segment();
  if (!own) return nullptr;
  // Part by part: an output's part in the mapping only is the mapping's
  // alone.
  own->header = from.header;
  own->screen = from.screen;
  own->display = from.display;
  own->clock = from.clock;
  own->speaker = from.speaker;
  own->trace = from.trace;
  copy_output_parts(own->outputs(), from.outputs());
  return own;
}

shared_segment* adopt_shared_segment(int candidate, int parent_pid, shared_segment*& live,
                                     bool* from_parent) {
  live = nullptr;
  if (from_parent) *from_parent = false;
  struct stat st;
  // Unsealed, the segment could be cut short under the mapping.
  const int seals = fcntl(candidate, F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & required_seals) != required_seals ||
      fstat(candidate, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(shared_segment_bytes()))
    return nullptr;
  void* memory =
      mmap(nullptr, shared_segment_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, candidate, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Checked and used as copied: what the mapping holds may change at any
  // moment after the check.
  auto* own = new (std::nothrow) shared_segment();
  if (!own) {
    munmap(memory, shared_segment_bytes());
    return nullptr;
  }
  std::memcpy(static_cast<void*>(own), memory, shared_segment_bytes());
  if (from_parent) *from_parent = header_valid(own->header, parent_pid);
  if (!shared_segment_valid(*own, parent_pid)) {
    delete own;
    munmap(memory, shared_segment_bytes());
    return nullptr;
  }
  live = static_cast<shared_segment*>(memory);
  return own;
}

shared_segment* attach_shared_segment(int& fd, shared_segment*& live, bool& from_parent) {
  fd = -1;
  live = nullptr;
  from_parent = false;
  const char* text = std::getenv(shared_env);
  int candidate = -1;
  const bool named = parse_fd(text, candidate);
  // Nobody further down inherits the name; a child of ours gets its own.
  unsetenv(shared_env);
  if (!named) return nullptr;
  shared_segment* own =
      adopt_shared_segment(candidate, static_cast<int>(getppid()), live, &from_parent);
  if (!own) return nullptr;
  fcntl(candidate, F_SETFD, FD_CLOEXEC);
  fd = candidate;
  return own;
}

void publish_segment(shared_segment& live, const shared_segment& own) {
  live.screen = own.screen;
  live.display = own.display;
  live.clock = own.clock;
  live.speaker = own.speaker;
  live.trace = own.trace;
  copy_output_parts(live.outputs(), own.outputs());
}

void hand_over_segment(shared_segment& live, const shared_segment& own) {
  live.header = own.header;
  publish_segment(live, own);
}

bool segment_follows_on(const shared_segment& own, const shared_segment& back) {
  const segment_header& h = back.header;
  if (h.magic != own.header.magic || h.version != own.header.version ||
      h.size_bytes != own.header.size_bytes || h.creator_pid != own.header.creator_pid)
    return false;
  return screen_memory_valid(back.screen) && display_state_valid(back.display) &&
         clock_state_follows(own.clock, back.clock) && speaker_state_valid(back.speaker) &&
         trace_state_valid(back.trace) && output_parts_follow(own.outputs(), back.outputs());
}

void take_back_segment(shared_segment& own, const shared_segment* back) {
  // The child's end, on the clock it left (or this program's, refused).
  const int64_t ended_ns = score_now_ns(back ? back->clock : own.clock);
  take_back_output_parts(own.outputs(), back ? back->outputs() : nullptr, ended_ns);
  if (!back) return;
  own.screen = back->screen;
  own.display = back->display;
  own.clock = back->clock;
  own.speaker = back->speaker;
  if (own.trace.error == 0) own.trace.error = back->trace.error;
}

}  // namespace tonarello

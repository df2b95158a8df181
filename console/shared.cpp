/*
 * Sets up a block of memory that a program shares with its child, and moves state across it. The
 * creator fixes the block's size with seals and stamps it with its process id. A child finds the
 * descriptor's number in the environment, maps the block, and takes a private copy that it uses
 * only if every check on it passes. From then on it holds two views, its own copy and the live
 * mapping, and publish_segment carries the first back into the second.
 */
#include "shared.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tonarello {
namespace {

bool valid_pos(const screen_pos& p) {
  return p.col >= 0 && p.col < screen_cols && p.row >= 0 && p.row < screen_rows;
}

bool valid_cells(const screen_cells& cells) {
  for (const auto& row : cells.at)
    for (const cell& c : row)
      if (!valid_attribute(c.attr)) return false;
  return true;
}

bool valid_flag(uint8_t f) { return f == 0 || f == 1; }

// Accepts digits only, so a sign, a space or trailing text is refused. The limit is tested after
// each digit, which also keeps value from overflowing however long the text is.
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

// Shrinking and growing are barred, and F_SEAL_SEAL bars adding further seals later, such as one
// against writing.
constexpr unsigned required_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// The parts of the segment a child publishes: from the cells to the tone
// queue, and from the recording to the end.
constexpr size_t published_first_begin = offsetof(shared_segment, cells);
// The end is exclusive: neither queue_consumer nor anything from it up to wav_fd is copied.
constexpr size_t published_first_end = offsetof(shared_segment, queue_consumer);
constexpr size_t published_second_begin = offsetof(shared_segment, wav_fd);
static_assert(offsetof(shared_segment, queue) > published_first_end &&
                  offsetof(shared_segment, queue) < published_second_begin,
              "the tone queue lies between the published parts");

}  // namespace

shared_segment* create_shared_segment(int& fd) {
  fd = memfd_create("tonarello-screen", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  void* memory = MAP_FAILED;
  // The size has to be set before the seals go on, since they forbid changing it afterwards.
  if (fd >= 0 && ftruncate(fd, sizeof(shared_segment)) == 0 &&
      fcntl(fd, F_ADD_SEALS, required_seals) == 0) {
    memory = mmap(nullptr, sizeof(shared_segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (memory == MAP_FAILED) {
    // Without a descriptor a child cannot share the screen; it will run as
    // if started alone, which is still correct, only less seamless.
    if (fd >= 0) close(fd);
    fd = -1;
    memory = mmap(nullptr, sizeof(shared_segment), PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
  }
  // Built in place inside the mapping, so it must be unmapped and not deleted, unlike the heap
  // copy that adopt_shared_segment returns.
  auto* s = new (memory) shared_segment();
  s->magic = shared_magic;
  s->version = shared_version;
  s->size_bytes = sizeof(shared_segment);
  s->creator_pid = static_cast<int32_t>(getpid());
  // The synthesiser here serves a recording only, which sets it up itself.
  return s;
}

bool shared_segment_valid(const shared_segment& s, int parent_pid) {
  // These come first because the later fields mean nothing under another layout. The creator must
  // be the direct parent: a program started through a shell in between sees the shell's id and is
  // refused.
  if (s.magic != shared_magic || s.version != shared_version ||
      s.size_bytes != sizeof(shared_segment) || s.creator_pid != parent_pid)
    return false;
  if (!valid_pos(s.cursor) || !valid_cells(s.cells)) return false;
  const terminal_view& v = s.view;
  if (!valid_cells(v.cells) || !valid_attribute(v.pen) || !valid_pos(v.cursor)) return false;
  if (v.cells_known > 1 || v.pen_known > 1 || v.cursor_known > 1) return false;
  if (!valid_flag(s.full_screen) || !valid_flag(s.virtual_clock)) return false;
  if (!valid_flag(s.size_notice) || s.rows.left_out < -1 || s.rows.left_out >= screen_rows)
    return false;
  if (s.virtual_ms < 0 || s.origin_ns <= 0 || s.freq_hz > 65535) return false;
  if (!queue_valid(s.queue) || s.queue_consumer.load() > 1 || s.heard_known.load() > 1)
    return false;
  // -1 stands for no recording. Any other number must also be open in this process, because the
  // segment carries only the number and not the descriptor itself.
  if (s.wav_fd != -1) {
    struct stat st;
    if (s.wav_fd < 3 || fstat(s.wav_fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!synth_state_valid(s.synth)) return false;
  }
  if (s.pcspkr_fd != -1) {
    struct stat st;
    if (s.pcspkr_fd < 3 || fstat(s.pcspkr_fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  }
  if (s.wav_error < 0 || s.trace_error < 0) return false;
  return true;
}

// On success the caller owns both the returned heap copy and the mapping in live. On failure live
// is null, nothing stays mapped or allocated, and candidate is left open as it was.
shared_segment* adopt_shared_segment(int candidate, int parent_pid, shared_segment*& live) {
  live = nullptr;
  struct stat st;
  // Unsealed, the segment could be cut short under the mapping.
  const int seals = fcntl(candidate, F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & required_seals) != required_seals ||
      fstat(candidate, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(sizeof(shared_segment)))
    return nullptr;
  void* memory =
      mmap(nullptr, sizeof(shared_segment), PROT_READ | PROT_WRITE, MAP_SHARED, candidate, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Checked and used as copied: what the mapping holds may change at any
  // moment after the check.
  auto* own = new (std::nothrow) shared_segment();
  if (!own) {
    munmap(memory, sizeof(shared_segment));
    return nullptr;
  }
  std::memcpy(static_cast<void*>(own), memory, sizeof(shared_segment));
  if (!shared_segment_valid(*own, parent_pid)) {
    delete own;
    munmap(memory, sizeof(shared_segment));
    return nullptr;
  }
  live = static_cast<shared_segment*>(memory);
  return own;
}

shared_segment* attach_shared_segment(int& fd, shared_segment*& live) {
  fd = -1;
  live = nullptr;
  const char* text = std::getenv(shared_env);
  int candidate = -1;
  // Parsed before unsetenv, because text points into the environment and may not outlive the
  // variable.
  const bool named = parse_fd(text, candidate);
  // Nobody further down inherits the name; a child of ours gets its own.
  unsetenv(shared_env);
  if (!named) return nullptr;
  shared_segment* own = adopt_shared_segment(candidate, static_cast<int>(getppid()), live);
  if (!own) return nullptr;
  // Done only once the segment is accepted: a number that names some other file keeps its flags.
  fcntl(candidate, F_SETFD, FD_CLOEXEC);
  fd = candidate;
  return own;
}

void publish_segment(shared_segment& live, const shared_segment& own) {
  auto* to = reinterpret_cast<unsigned char*>(&live);
  const auto* from = reinterpret_cast<const unsigned char*>(&own);
  std::memcpy(to + published_first_begin, from + published_first_begin,
              published_first_end - published_first_begin);
  std::memcpy(to + published_second_begin, from + published_second_begin,
              sizeof(shared_segment) - published_second_begin);
}

}  // namespace tonarello

// The queue of speaker changes between the programs (producers, one at a
// time: parent and child never run at once, and waitpid orders their
// writes) and the top program's audio callback (the one consumer). It lives
// in the shared segment, so it holds plain data and lock-free atomics only.
//
// The producer never blocks and the consumer never waits. When the queue is
// full, changes are not dropped: they go to one overflow slot, each one
// replacing the one before, so the consumer still ends up with the speaker
// as it was last set (a silence is never lost). The producer keeps to that
// slot until the consumer has taken it, so every change in the queue comes
// before it.
#pragma once

#include <atomic>
#include <cstdint>

namespace tonarello {

// One change of the speaker: at score time at_ns (monotonic nanoseconds),
// the timer divisor `divisor` (0: silence).
struct speaker_event {
  int64_t at_ns = 0;
  uint32_t divisor = 0;
  // 1 when the change answers a key (someone plays along to it).
  uint32_t keyed = 0;
};

struct change_queue {
  static constexpr uint32_t capacity = 1024;
  std::atomic<uint32_t> head{0};  // next slot to write
  std::atomic<uint32_t> tail{0};  // next slot to read
  speaker_event events[capacity];
  // The overflow slot: written under a sequence count (odd while it is
  // being written). taken is the count the consumer last took, peeked the
  // one it last looked at, so that a pop takes what was looked at even if
  // the producer has written again since (the newer change is taken later).
  std::atomic<uint32_t> overflow_seq{0};
  std::atomic<uint32_t> overflow_taken{0};
  std::atomic<uint32_t> overflow_peeked{0};
  std::atomic<int64_t> overflow_at_ns{0};
  std::atomic<uint32_t> overflow_divisor{0};
  std::atomic<uint32_t> overflow_keyed{0};
};

// Adds a change. Never blocks, never loses the latest state.
void queue_push(change_queue& q, const speaker_event& e);

// The next change, if any, without taking it.
bool queue_peek(change_queue& q, speaker_event& e);
// Takes the change queue_peek returned.
void queue_pop(change_queue& q);

// Whether nothing waits to be taken.
bool queue_empty(const change_queue& q);

// Whether a queue from memory another process wrote is one these functions
// could have produced.
bool queue_valid(const change_queue& q);

}  // namespace tonarello

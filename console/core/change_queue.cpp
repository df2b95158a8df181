/*
 * Passes speaker changes through a ring, falling back to a sequence-counted slot when it is full.
 * The consumer peeks, then pops. The ring drains before the slot is read, which keeps changes in
 * order.
 */
#include "change_queue.h"

namespace tonarello {
void queue_push(change_queue& q, const speaker_event& e) {
  const uint32_t seq = q.overflow_seq.load();
  const uint32_t head = q.head.load(std::memory_order_relaxed);
  // Unsigned subtraction survives wraparound: head 5 with tail 4294967294 gives 7 entries.
  const bool full = head - q.tail.load() >= change_queue::capacity;
  if (seq != q.overflow_taken.load() || full) {
    // Odd until the second store, so a reader that meets half-written fields rejects them.
    q.overflow_seq.store(seq + 1);
    q.overflow_at_ns.store(e.at_ns);
    q.overflow_divisor.store(e.divisor);
    q.overflow_keyed.store(e.keyed);
    q.overflow_seq.store(seq + 2);
    return;
  }
  q.events[head % change_queue::capacity] = e;
  // Stored after the event, so a consumer that sees the new head sees the whole event.
  q.head.store(head + 1, std::memory_order_release);
}

bool queue_peek(change_queue& q, speaker_event& e) {
  const uint32_t tail = q.tail.load(std::memory_order_relaxed);
  if (tail != q.head.load(std::memory_order_acquire)) {
    e = q.events[tail % change_queue::capacity];
    return true;
  }
  const uint32_t seq = q.overflow_seq.load();
  if (seq == q.overflow_taken.load() || (seq & 1) != 0) return false;
  speaker_event got;
  got.at_ns = q.overflow_at_ns.load();
  got.divisor = q.overflow_divisor.load();
  got.keyed = q.overflow_keyed.load();
  // Written again meanwhile: the next look finds it whole.
  if (q.overflow_seq.load() != seq) return false;
  q.overflow_peeked.store(seq);
  e = got;
  return true;
}

void queue_pop(change_queue& q) {
  const uint32_t tail = q.tail.load(std::memory_order_relaxed);
  if (tail != q.head.load(std::memory_order_acquire)) {
    q.tail.store(tail + 1, std::memory_order_release);
    return;
  }
  // With peeked at 2 and a newer write at 4, taken becomes 2 and the next peek still finds the
  // newer change.
  q.overflow_taken.store(q.overflow_peeked.load());
}

bool queue_empty(const change_queue& q) {
  return q.tail.load() == q.head.load() && q.overflow_seq.load() == q.overflow_taken.load();
}

bool queue_valid(const change_queue& q) {
  const uint32_t head = q.head.load();
  const uint32_t tail = q.tail.load();
  // Also bounds the loop below to 1024 passes.
  if (head - tail > change_queue::capacity) return false;
  const uint32_t seq = q.overflow_seq.load();
  const uint32_t taken = q.overflow_taken.load();
  // A taken count ahead of seq wraps: 2 - 4 gives 4294967294, which is rejected.
  if ((seq & 1) != 0 || (taken & 1) != 0 || seq - taken > 0x7fffffffu) return false;
  for (uint32_t i = tail; i != head; ++i) {
    const speaker_event& e = q.events[i % change_queue::capacity];
    if (e.divisor > 65536 || e.keyed > 1) return false;
  }
  return q.overflow_divisor.load() <= 65536 && q.overflow_keyed.load() <= 1;
}

}  // namespace tonarello

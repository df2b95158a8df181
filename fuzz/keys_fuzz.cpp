// The key decoder fed arbitrary terminal bytes, cut into chunks at arbitrary
// points and with arbitrary pauses between them.
//
// Input: byte 0 (low five bits) says how many plan bytes follow; the rest is
// the byte stream. Each plan byte describes one chunk, the plan repeating
// until the stream is used up: bits 0-3 its length (0 is an empty feed),
// bits 4-6 the pause before it, bit 7 an expire() call at the chunk's time
// before it is fed.
//
// What must hold:
// - every code is 0-255, and every 0 is followed by its extended code
//   (never 0 itself, never missing at the end);
// - no byte gives more than two codes;
// - fed at one timestamp, the codes do not depend on how the stream is cut;
// - a pause of at least the escape timeout acts exactly as if the stream
//   ended there and a fresh decoder took the rest; a shorter one changes
//   nothing;
// - expire() before the deadline gives nothing and keeps what is pending;
// - after expire() at a late time nothing is pending.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "keys.h"

namespace {

using tonarello::key_decoder;
using tonarello::key_escape_timeout_ns;

// Later than any deadline a fuzz run can reach.
constexpr int64_t late_ns = int64_t{1} << 60;

// Pauses around the escape timeout, where off-by-one faults would hide.
constexpr int64_t ms = 1000000;
constexpr int64_t pause_ns[8] = {0,
                                 1 * ms,
                                 10 * ms,
                                 key_escape_timeout_ns - 1,
                                 key_escape_timeout_ns,
                                 key_escape_timeout_ns + 1,
                                 200 * ms,
                                 5000 * ms};

struct chunk {
  size_t offset = 0;
  size_t length = 0;
  int64_t pause_ns = 0;
  bool expire_first = false;
};

[[noreturn]] void fail(const char* what, size_t detail = 0) {
  std::fprintf(stderr, "keys_fuzz: %s (%zu)\n", what, detail);
  std::abort();
}

// Cuts the stream by the plan, repeating the plan; a plan that cuts nothing
// leaves the rest as one chunk.
std::vector<chunk> cut(const uint8_t* plan, size_t plan_size, size_t stream_size) {
  std::vector<chunk> chunks;
  size_t offset = 0;
  if (plan_size == 0) {
    chunks.push_back(chunk{0, stream_size, 0, false});
    return chunks;
  }
  while (offset < stream_size) {
    const size_t before = offset;
    for (size_t i = 0; i < plan_size && offset < stream_size; ++i) {
      chunk c;
      c.offset = offset;
      c.length = plan[i] & 0x0F;
      if (c.length > stream_size - offset) c.length = stream_size - offset;
      c.pause_ns = pause_ns[(plan[i] >> 4) & 7];
      c.expire_first = (plan[i] & 0x80) != 0;
      chunks.push_back(c);
      offset += c.length;
    }
    if (offset == before) {
      chunks.push_back(chunk{offset, stream_size - offset, 0, false});
      offset = stream_size;
    }
  }
  return chunks;
}

void check_settled(const key_decoder& decoder) {
  if (decoder.pending()) fail("still pending after a late expire");
  if (decoder.deadline_ns() != -1) fail("a deadline with nothing pending");
}

// The codes for the whole stream fed in one go, then resolved.
std::vector<int> decode_whole(const uint8_t* bytes, size_t count) {
  key_decoder decoder;
  std::vector<int> out;
  decoder.feed(bytes, count, 0, out);
  decoder.expire(late_ns, out);
  check_settled(decoder);
  return out;
}

void check_codes(const std::vector<int>& codes, size_t byte_count) {
  if (codes.size() > 2 * byte_count) fail("more than two codes per byte", codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] < 0 || codes[i] > 255) fail("code out of range", i);
    if (codes[i] == 0) {
      if (i + 1 == codes.size()) fail("0 without its extended code", i);
      if (codes[i + 1] == 0) fail("extended code 0", i);
      ++i;
    }
  }
}

// expire() before the deadline must be a no-op.
void check_early_expire(key_decoder& decoder, int64_t now_ns) {
  const int64_t deadline = decoder.deadline_ns();
  if (!decoder.pending()) {
    if (deadline != -1) fail("a deadline with nothing pending");
    return;
  }
  if (deadline < now_ns) fail("deadline already past right after a feed");
  if (deadline == now_ns) return;
  std::vector<int> out;
  decoder.expire(deadline - 1, out);
  if (!out.empty()) fail("expire before the deadline gave codes");
  if (!decoder.pending() || decoder.deadline_ns() != deadline)
    fail("expire before the deadline changed what is pending");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t plan_size = data[0] & 0x1F;
  if (plan_size > size - 1) plan_size = size - 1;
  const uint8_t* plan = data + 1;
  const uint8_t* stream = plan + plan_size;
  const size_t stream_size = size - 1 - plan_size;

  const std::vector<int> whole = decode_whole(stream, stream_size);
  check_codes(whole, stream_size);

  {
    // One byte at a time, all at one timestamp.
    key_decoder decoder;
    std::vector<int> out;
    for (size_t i = 0; i < stream_size; ++i) decoder.feed(stream + i, 1, 0, out);
    decoder.expire(late_ns, out);
    check_settled(decoder);
    if (out != whole) fail("codes differ when fed one byte at a time");
  }

  const std::vector<chunk> chunks = cut(plan, plan_size, stream_size);
  {
    // The plan's cuts, all at one timestamp: the expire calls come before
    // any deadline and must change nothing.
    key_decoder decoder;
    std::vector<int> out;
    for (const chunk& c : chunks) {
      if (c.expire_first) decoder.expire(0, out);
      decoder.feed(stream + c.offset, c.length, 0, out);
    }
    decoder.expire(late_ns, out);
    check_settled(decoder);
    if (out != whole) fail("codes differ with the stream cut into chunks");
  }

  {
    // The plan's cuts and pauses. A pause reaching the deadline splits the
    // stream into bursts; each burst must decode as if on its own.
    key_decoder decoder;
    std::vector<int> out;
    std::vector<int> expected;
    size_t burst_start = 0;
    int64_t now_ns = 0;
    int64_t last_feed_ns = 0;
    for (const chunk& c : chunks) {
      now_ns += c.pause_ns;
      const bool timed_out = now_ns - last_feed_ns >= key_escape_timeout_ns;
      if (timed_out && (c.expire_first || c.length > 0)) {
        const std::vector<int> burst = decode_whole(stream + burst_start, c.offset - burst_start);
        expected.insert(expected.end(), burst.begin(), burst.end());
        burst_start = c.offset;
      }
      if (c.expire_first) decoder.expire(now_ns, out);
      if (c.length == 0) {
        // An empty feed is not a byte arriving: it must neither resolve nor
        // restart the timeout.
        const bool was_pending = decoder.pending();
        const int64_t deadline = decoder.deadline_ns();
        const size_t codes_before = out.size();
        decoder.feed(stream + c.offset, 0, now_ns, out);
        if (out.size() != codes_before || decoder.pending() != was_pending ||
            decoder.deadline_ns() != deadline)
          fail("an empty feed changed the decoder");
        continue;
      }
      decoder.feed(stream + c.offset, c.length, now_ns, out);
      last_feed_ns = now_ns;
      if (decoder.pending() && decoder.deadline_ns() != now_ns + key_escape_timeout_ns)
        fail("the deadline is not the timeout after the last byte");
      check_early_expire(decoder, now_ns);
    }
    decoder.expire(now_ns + late_ns, out);
    check_settled(decoder);
    std::vector<int> more;
    decoder.expire(now_ns + 2 * late_ns, more);
    if (!more.empty()) fail("a second late expire gave codes");
    const std::vector<int> burst = decode_whole(stream + burst_start, stream_size - burst_start);
    expected.insert(expected.end(), burst.begin(), burst.end());
    check_codes(out, stream_size);
    if (out != expected) fail("a pause acted otherwise than a cut between two decoders");
  }
  return 0;
}

// Terminal bytes to PC key codes. A pure incremental parser: bytes and the
// time they arrived go in, key codes (0-255) come out. Keys without a
// character code come out as 0 followed by their PC extended code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tonarello {

// How long a lone ESC (or any unfinished sequence) waits for its next byte
// before it is taken as typed.
constexpr int64_t key_escape_timeout_ns = 50 * 1000000LL;

// Answers of the terminal to the queries the console sends at start, which
// the decoder recognises among the keys and swallows.
enum key_reply : unsigned {
  // CSI ? flags u: the terminal speaks the progressive keyboard protocol.
  key_reply_keyboard_flags = 1,
  // CSI ? ... c: the primary device attributes, which every terminal sends
  // and which therefore ends the answers to the queries sent before it.
  key_reply_device_attributes = 2,
};

class key_decoder {
 public:
  // Feeds bytes that arrived at now_ns (any clock, as long as it is the
  // same for every call); completed keys are appended to out.
  void feed(const unsigned char* bytes, size_t count, int64_t now_ns, std::vector<int>& out);
  // True while an unfinished sequence waits for more bytes.
  bool pending() const { return pending_count_ > 0; }
  // When the unfinished sequence must be resolved, or -1 when none is.
  int64_t deadline_ns() const;
  // Resolves an unfinished sequence if its deadline has passed by now_ns.
  void expire(int64_t now_ns, std::vector<int>& out);
  // The key_reply bits of the answers seen since the last call, which it
  // clears.
  unsigned take_replies();
  // While an answer to the start-up questions is due, until until_ns (-1:
  // none is): an unfinished sequence that may still become one (a lone ESC,
  // ESC [, ESC [ ? and digits) waits for its rest until then, not only for
  // the escape timeout, so that an answer cut by a slow link stays whole.
  // Where what follows makes no answer, the bytes are the keys they would
  // have been without the wait.
  void await_answer(int64_t until_ns) { answer_until_ns_ = until_ns; }

 private:
  void feed_byte(unsigned char byte, std::vector<int>& out);
  void start_key(unsigned char byte, std::vector<int>& out);
  void feed_escape_byte(unsigned char byte, std::vector<int>& out);
  void feed_utf8_byte(unsigned char byte, std::vector<int>& out);
  // Emits what the unfinished sequence stands for when nothing completes it.
  void resolve_pending(std::vector<int>& out);
  // The same for a sequence that waited for an answer's rest: the bytes up
  // to the wait as resolve_pending has them, those after it as new keys.
  void settle_pending(std::vector<int>& out);
  void clear_pending();
  // The unfinished sequence has an answer's form so far.
  bool may_begin_answer() const;
  // Whether byte takes it on in an answer's form.
  bool continues_answer(unsigned char byte) const;

  // The longest sequence decoded; longer ones are dropped whole, but for
  // an answer to the start-up questions, which is recognised at any length.
  static constexpr size_t max_pending = 32;
  unsigned char pending_[max_pending] = {};
  size_t pending_count_ = 0;
  // Set once a sequence has outgrown pending_: its remaining bytes are
  // swallowed up to its final byte (pending_count_ stays non-zero so that the
  // timeout still applies).
  bool discarding_ = false;
  // The over-long sequence has an answer's form so far (CSI ? digits ; ...).
  bool discarding_reply_ = false;
  int64_t last_byte_ns_ = 0;
  unsigned replies_ = 0;
  int64_t answer_until_ns_ = -1;
  // How many of the pending bytes the escape timeout would have settled
  // had no answer been due (0: it has not passed).
  size_t settled_count_ = 0;
};

// a-z become A-Z; every other code is unchanged.
int to_upper_code(int code);

// For a source that reads keys rather than bytes: the PC's extended code of
// Alt with a character key (0 where the PC has none), and the code page 437
// code of a character beyond ASCII ('?' where the code page has none).
int alt_key_code(unsigned char ch);
int cp437_code_of(uint32_t code_point);

}  // namespace tonarello

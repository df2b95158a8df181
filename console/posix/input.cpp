#include "input.h"

#include <poll.h>

#include <algorithm>

#include "clock.h"
#include "tty/signals.h"

namespace tonarello {

// The terminal's bytes, decoded; while the answer to the keyboard questions
// is due, the decoder waits for the rest of one begun.
class input::terminal_keys : public key_source {
 public:
  explicit terminal_keys(terminal& term) : term_(term) {}

  int fd() const override { return term_.input_fd(); }
  bool read(short revents, key_reader& keys, int64_t at_ns) override {
    if (!(revents & POLLIN)) return false;
    unsigned char buf[256];
    const long n = term_.read_some(buf, sizeof buf);
    if (n == 0) return false;
    if (n > 0) feed(keys, buf, static_cast<size_t>(n), at_ns, ~0u);
    return true;
  }

  // Bytes read into keys; of the answers among them, those in kinds are
  // acted on.
  void feed(key_reader& keys, const unsigned char* bytes, size_t count, int64_t at_ns,
            unsigned kinds) {
    keys.await_answer(term_.keyboard_answer_until_ns());
    term_.keyboard_replies(keys.feed_terminal(bytes, count, at_ns) & kinds);
    keys.await_answer(term_.keyboard_answer_until_ns());
  }

 private:
  terminal& term_;
};

input::input(terminal& term) : term_(term), terminal_keys_(std::make_unique<terminal_keys>(term)) {
  sources_.push_back(terminal_keys_.get());
}

input::~input() = default;

void input::add_source(key_source& source) { sources_.push_back(&source); }

wait_result input::wait(int64_t deadline_ns, bool reading, bool until_key) {
  for (;;) {
    if (until_key && keys_.key_waits()) return wait_result::ready;
    bool signal = false;
    bool due = false;
    std::vector<key_source*> gone;
    std::vector<wait_source> sources;
    if (signal_pipe() >= 0)
      sources.push_back({signal_pipe(), -1, [&](short) {
                           drain_signal_pipe();
                           signal = true;
                         }});
    for (key_source* source : sources_) {
      if (!reading || (source == terminal_keys_.get() && terminal_gone_)) continue;
      sources.push_back({source->fd(), -1, [&, source](short revents) {
                           if (!source->read(revents, keys_, monotonic_ns()))
                             gone.push_back(source);
                         }});
    }
    const int64_t escape_ns = reading ? keys_.escape_deadline_ns() : -1;
    if (escape_ns >= 0) sources.push_back({-1, escape_ns, [&](short) { keys_.expire(escape_ns); }});
    if (deadline_ns >= 0) sources.push_back({-1, deadline_ns, [&](short) { due = true; }});
    term_.look_at_held(sources);
    const wait_outcome outcome = wait_once(sources);
    for (key_source* source : gone) {
      if (source == terminal_keys_.get())
        terminal_gone_ = true;
      else
        sources_.erase(std::find(sources_.begin(), sources_.end(), source));
    }
    if (outcome == wait_outcome::interrupted || signal) return wait_result::signal;
    // Nothing can be waited on: the terminal, as everything, is out of reach.
    if (outcome == wait_outcome::failed) terminal_gone_ = true;
    if (until_key && keys_.key_waits()) return wait_result::ready;
    if (due || outcome == wait_outcome::failed) return wait_result::timeout;
  }
}

namespace {

// Before a stop, how long at least the keyboard questions' answer is waited
// for once the stop has come.
constexpr int64_t keyboard_answer_grace_ns = 50 * 1000000LL;

}  // namespace

void input::read_away_answers(bool keep_keys) {
  // At the end, an answer is waited for only as long as one may take to
  // come, and only its own bytes are read: keys typed for the shell stay for
  // it (terminal::read_away_answers).
  if (!keep_keys || !term_.keyboard_answer_due()) {
    term_.read_away_answers();
    return;
  }
  // Before a stop the keys read with it are this program's, kept in the one
  // key queue, so the answer may be waited for a moment longer.
  const int64_t now = monotonic_ns();
  int64_t deadline = term_.keyboard_answer_until_ns();
  if (deadline < now + keyboard_answer_grace_ns) deadline = now + keyboard_answer_grace_ns;
  unsigned char byte = 0;
  while (term_.keyboard_answer_due() && term_.read_byte(byte, deadline)) {
    // Only the end of the answers matters now: nothing is turned on.
    terminal_keys_->feed(keys_, &byte, 1, monotonic_ns(), key_reply_device_attributes);
  }
}

}  // namespace tonarello

/*
 * Merges terminal bytes and ready-made codes into one queue, where the same index in codes_ and
 * arrived_ns_ gives a key and its time. Both ways in first settle an overdue escape sequence, so
 * its keys stand ahead of newer ones. The two answer parsers take one byte per call and keep their
 * place in between.
 */
#include "key_reader.h"

namespace tonarello {

void key_reader::expire(int64_t now_ns) {
  // Read first, since settling clears the pending bytes this deadline comes from.
  const int64_t deadline_ns = decoder_.deadline_ns();
  if (deadline_ns < 0 || now_ns < deadline_ns) return;
  decoder_.expire(now_ns, codes_);
  arrived_ns_.resize(codes_.size(), deadline_ns);
}

unsigned key_reader::feed_terminal(const unsigned char* bytes, size_t count, int64_t at_ns) {
  expire(at_ns);
  decoder_.feed(bytes, count, at_ns, codes_);
  arrived_ns_.resize(codes_.size(), at_ns);
  return decoder_.take_replies();
}

void key_reader::push(int code, int64_t at_ns) {
  expire(at_ns);
  codes_.push_back(code);
  arrived_ns_.push_back(at_ns);
}

bool key_reader::take(int& code, int64_t& at_ns) {
  if (!key_waits()) return false;
  code = codes_[next_];
  at_ns = arrived_ns_[next_];
  ++next_;
  if (next_ == codes_.size()) {
    codes_.clear();
    arrived_ns_.clear();
    // Goes back together with the emptied vectors, or the next keys would be skipped.
    next_ = 0;
  }
  return true;
}

answer_form::step answer_form::feed(unsigned char byte) {
  const bool digit = byte >= '0' && byte <= '9';
  switch (state) {
    case 0:
      return advance(byte == 0x1B, 1);
    case 1:
      return advance(byte == '[', 2);
    case 2:
      if (byte == '?') return advance(true, 5);
      digits = digit;
      return advance(digit, 3);
    case 3:
      if (digit) return fits;
      // The column needs a digit of its own: ESC [ 5 ; R ends as none.
      digits = false;
      return advance(byte == ';', 4);
    case 4:
      if (digit) {
        digits = true;
        return fits;
      }
      return end(byte == 'R' && digits, cursor_report_kind);
    default:
      if (digit || byte == ';') {
        digits = digits || digit;
        return fits;
      }
      if (byte == 'c') return end(digits, key_reply_device_attributes);
      return end(byte == 'u' && digits, key_reply_keyboard_flags);
  }
}

answer_form::step answer_form::advance(bool ok, int next) {
  state = next;
  return ok ? fits : none;
}

answer_form::step answer_form::end(bool ok, unsigned answer) {
  kind = answer;
  return ok ? whole : none;
}

bool cursor_answer_parser::feed(unsigned char byte) {
  switch (state) {
    case 1:
      state = byte == '[' ? 2 : 0;
      row = 0;
      col = 0;
      break;
    case 2:
      // Tested before the digit is added, so 99999 may still become 999999; one more digit ends
      // the match.
      if (byte >= '0' && byte <= '9' && row < 100000) {
        row = row * 10 + (byte - '0');
      } else {
        state = byte == ';' ? 3 : 0;
      }
      break;
    case 3:
      if (byte >= '0' && byte <= '9' && col < 100000) {
        col = col * 10 + (byte - '0');
      } else {
        state = 0;
        if (byte == 'R') return true;
      }
      break;
    default:
      break;
  }
  // ESC restarts the search from any state: ESC [ 5 ESC [ 2 ; 3 R gives row 2, column 3.
  if (byte == 0x1B) state = 1;
  return false;
}

}  // namespace tonarello

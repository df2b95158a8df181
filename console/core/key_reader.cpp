#include "key_reader.h"

namespace tonarello {

void key_reader::expire(int64_t now_ns) {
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
    next_ = 0;
  }
  return true;
}

}  // namespace tonarello

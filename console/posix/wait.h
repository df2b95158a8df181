// The terminal edition's one wait: every descriptor it watches and every
// deadline it keeps (the terminal, the signals' self-pipe, a program's
// deadline, the look at standard error held, any other source of keys) go
// into one call of the system's, which wakes for whichever comes first.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tonarello {

// One thing a wait waits for: a descriptor with input, a monotonic
// deadline, or either, and what is done when it comes.
struct wait_source {
  int fd = -1;               // watched for input; -1: none
  int64_t deadline_ns = -1;  // monotonic; -1: none
  // Called with what the wait saw on fd (poll's revents) once it has
  // something, or with 0 once the deadline has come.
  std::function<void(short revents)> handler;
};

enum class wait_outcome {
  handled,      // the handlers of the sources that came were called
  interrupted,  // a signal came first; nothing was handled
  failed,       // nothing could be waited on, and no deadline ends the wait
};

// Waits once: until a source's descriptor has something or the first
// deadline comes, then calls the handler of each source that came, in the
// list's order, the descriptors' first. A deadline already past at the call
// is handled at once, without looking at the descriptors. The deadlines
// are kept by an absolute timer, so a wait ends on time: a poll's timeout
// may come up to 0.1 % of its length late, which over a 500 ms note is most
// of a millisecond. Without the timer the poll's timeout keeps them, and
// where nothing can be watched, a sleep.
wait_outcome wait_once(const std::vector<wait_source>& sources);

}  // namespace tonarello

// Job control: what a program on a terminal does about the signals its
// loop takes (a stop, a continue, a resize, an order to end), alone and
// with a child running, which stops and goes on with it as one job.
#pragma once

#include <cstdint>

#include "session.h"

namespace tonarello {

// Acts on the signals recorded since the last call.
void handle_signals(session& s);

// Waits for the running child to end, acting on every signal meanwhile.
// Returns its wait status, or -1 when it cannot be waited for.
int wait_child(session& s);

// Waits until the child ends, or with stops_too also until it stops, or
// until the monotonic deadline. True when it did; an end is kept in the
// session for wait_child.
bool wait_child_change(session& s, int64_t deadline_ns, bool stops_too);

}  // namespace tonarello

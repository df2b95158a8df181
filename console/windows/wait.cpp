#include "wait.h"

#include "posix/clock.h"

namespace tonarello {
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// Made once; a system without high-resolution timers (before Windows 10
// 1803) has the plain kind, which ends waits on the system's tick.
HANDLE deadline_timer() {
  static HANDLE timer = [] {
    HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                      TIMER_ALL_ACCESS);
    return t ? t : CreateWaitableTimerW(nullptr, TRUE, nullptr);
  }();
  return timer;
}

}  // namespace

wait_result wait_once(const std::vector<HANDLE>& inputs, int64_t deadline_ns) {
  for (;;) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    for (HANDLE input : inputs)
      if (count + 1 < MAXIMUM_WAIT_OBJECTS) handles[count++] = input;
    const int64_t left_ns = deadline_ns >= 0 ? deadline_ns - monotonic_ns() : -1;
    if (deadline_ns >= 0 && left_ns <= 0) return wait_result::deadline;
    DWORD timeout_ms = INFINITE;
    if (deadline_ns >= 0) {
      HANDLE timer = deadline_timer();
      // Relative, in 100 ns steps, rounded up: never early.
      LARGE_INTEGER due;
      due.QuadPart = -((left_ns + 99) / 100);
      if (timer && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        handles[count++] = timer;
      } else {
        timeout_ms = static_cast<DWORD>(left_ns / 1000000 + 1);
      }
    }
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
    if (woke < WAIT_OBJECT_0 + inputs.size()) return wait_result::input;
    // The timer (or the timeout) ended it: the loop checks the deadline,
    // which a coarse timer may not have reached yet.
    if (woke == WAIT_FAILED) Sleep(1);
  }
}

}  // namespace tonarello

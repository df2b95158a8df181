// The one wait of a Windows program: over the console's input (when it is
// given) and a deadline kept on a high-resolution waitable timer, so that a
// wait ends on time.
#pragma once

#include <cstdint>

#include "windows_api.h"

namespace tonarello {

enum class wait_result { input, deadline };

// Returns once input (null: none) has a record waiting, or at deadline_ns
// (monotonic; negative: none, and input must be given).
wait_result wait_once(HANDLE input, int64_t deadline_ns);

}  // namespace tonarello

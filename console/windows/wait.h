// The one wait of a Windows program: over the console's input (when it is
// given: its records, and a Ctrl-C the console gave as an event) and a
// deadline kept on a high-resolution waitable timer, so that a wait ends on
// time.
#pragma once

#include <cstdint>
#include <vector>

#include "windows_api.h"

namespace tonarello {

enum class wait_result { input, deadline };

// Returns once one of inputs is signalled, or at deadline_ns (monotonic;
// negative: none, and inputs must not be empty).
wait_result wait_once(const std::vector<HANDLE>& inputs, int64_t deadline_ns);

}  // namespace tonarello

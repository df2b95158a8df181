#include "trace_line.h"

#include <cstdio>

namespace tonarello {

std::string trace_text(double time_ms, bool integer_ms, const std::string& program,
                       const char* call, long argument) {
  char buf[160];
  int n = integer_ms ? std::snprintf(buf, sizeof buf, "%lld %s %s", static_cast<long long>(time_ms),
                                     program.c_str(), call)
                     : std::snprintf(buf, sizeof buf, "%.3f %s %s", time_ms, program.c_str(), call);
  if (argument >= 0 && n > 0 && n < static_cast<int>(sizeof buf))
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), " %ld", argument);
  if (n <= 0) return std::string();
  // A line cut short keeps room for its line end, as one write of at most
  // the buffer's size.
  if (n >= static_cast<int>(sizeof buf) - 1) n = static_cast<int>(sizeof buf) - 2;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tonarello

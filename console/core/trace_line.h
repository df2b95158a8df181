// One line of the call trace, for the program and every child it starts:
//   <ms> <program> sound <hz> | nosound | delay <ms>
#pragma once

#include <string>

namespace tonarello {

// The line without its line end. time_ms is printed as an integer under the
// virtual clock, to the microsecond otherwise; a negative argument is left
// out.
std::string trace_text(double time_ms, bool integer_ms, const std::string& program,
                       const char* call, long argument = -1);

}  // namespace tonarello

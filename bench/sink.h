// The programs' sound as a real sound server receives it, beside reference
// clients in the same run.
#pragma once

#include <string>

namespace bench {

// bin: the programs' directory; module_rel: their audio module's directory
// relative to it. quick: the closing tune and 60 keys only; keys_only: no
// tunes.
void part_sink(const std::string& bin, const std::string& module_rel, bool quick, bool keys_only);

}  // namespace bench

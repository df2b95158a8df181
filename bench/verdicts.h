// The benchmark's verdicts, one list for every part: the summary counts
// them all, and a goal not met makes the benchmark exit non-zero.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct verdict {
  std::string goal;
  std::string figure;
  std::string baseline;
  bool pass = false;
};

// Adds a verdict to the list (each part prints it its own way first).
void record_verdict(const verdict& v);

const std::vector<verdict>& verdicts();

}  // namespace bench

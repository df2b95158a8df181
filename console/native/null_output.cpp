// The null output (TONARELLO_AUDIO=null), for tests: nothing sounds, and
// the top program counts the speaker's changes it makes and says how many
// as it ends, on the standard error. It keeps no part of the segment, so a
// child has no null output of its own.
#include <cstdio>
#include <memory>

#include "output.h"

namespace tonarello {
namespace {

class null_sink : public speaker_sink {
 public:
  void change(int64_t /*at_ns*/, uint32_t /*divisor*/, bool /*keyed*/) override { ++changes_; }
  void end_run(int64_t /*end_ns*/, bool /*at_once*/) override {
    std::fprintf(stderr, "null output: %ld speaker changes\n", changes_);
  }

 private:
  long changes_ = 0;
};

}  // namespace

extern const output null_output = {
    "null",
    false,
    nullptr,
    false,
    nullptr,
    nullptr,
    [](const output_parts&, bool, bool chosen) -> std::unique_ptr<speaker_sink> {
      if (!chosen) return nullptr;
      return std::make_unique<null_sink>();
    },
    nullptr,
    nullptr,
    no_state,
};

}  // namespace tonarello

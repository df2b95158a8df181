// A stateful output in one file and one row: a tally of the speaker's
// changes, which a child goes on counting where its parent left off, handed
// over, adopted, published and taken back by the segment's own calls. This
// test program links a table of its own in place of output_table.cpp's:
// the same rows and the tally's.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "clock.h"
#include "output.h"
#include "outputs.h"
#include "shared.h"
#include "speaker_out.h"

namespace tonarello {
namespace {

// Its part of the segment: whether this run tallies, and the changes so far.
struct tally_state {
  int32_t counting = 0;
  int64_t changes = 0;
};

bool tally_valid(const tally_state& t) {
  return (t.counting == 0 || t.counting == 1) && t.changes >= 0;
}

class tally_sink : public speaker_sink {
 public:
  explicit tally_sink(tally_state& tally) : tally_(tally) {}
  void change(int64_t /*at_ns*/, uint32_t /*divisor*/, bool /*keyed*/) override {
    ++tally_.changes;
  }

 private:
  tally_state& tally_;
};

}  // namespace

// The tally's row: chosen by the top program, carried on by every child.
extern const output tally_output = {
    "tally",
    false,
    nullptr,
    false,
    nullptr,
    [](const output_parts& parts, const output_setup&) {
      parts.of<tally_state>(tally_output).counting = 1;
    },
    [](const output_parts& parts, bool, bool) -> std::unique_ptr<speaker_sink> {
      tally_state& tally = parts.of<tally_state>(tally_output);
      if (!tally.counting) return nullptr;
      return std::make_unique<tally_sink>(tally);
    },
    nullptr,
    nullptr,
    {sizeof(tally_state), alignof(tally_state), false, make_part<tally_state>,
     [](const void* p) { return tally_valid(*static_cast<const tally_state*>(p)); },
     [](const void* own, const void* back) {
       const auto& o = *static_cast<const tally_state*>(own);
       const auto& b = *static_cast<const tally_state*>(back);
       return tally_valid(b) && b.counting == o.counting && b.changes >= o.changes;
     },
     nullptr, nullptr},
};

extern const output device_output;
extern const output none_output;
extern const output pcspkr_output;
extern const output recorder_output;
extern const output null_output;

// The table this program runs on.
extern const output* const output_table[] = {&device_output,   &none_output, &pcspkr_output,
                                             &recorder_output, &null_output, &tally_output};
extern const size_t output_count = std::size(output_table);

}  // namespace tonarello

namespace {

using tonarello::shared_segment;
using tonarello::tally_output;
using tonarello::tally_state;

constexpr int64_t ms = 1000000;

tally_state& tally_of(shared_segment& s) {
  return *static_cast<tally_state*>(tonarello::output_part(tally_output, s.outputs(), s.outputs()));
}

tonarello::output_parts parts_of(shared_segment& own, shared_segment& live) {
  return tonarello::output_parts{own.speaker, own.clock, own.outputs(), live.outputs()};
}

// A top program that chose the tally and made three changes, its segment
// handed over for a child.
struct top_program {
  top_program() {
    live = tonarello::create_shared_segment(fd);
    own.reset(tonarello::copy_segment(*live));
    // Where its score time began, as a top program sets it.
    own->clock.origin_ns = tonarello::monotonic_ns();
    const std::unique_ptr<tonarello::speaker_out> speaker = tonarello::start_speaker(
        parts_of(*own, *live), &tally_output, true, tonarello::output_setup{});
    speaker->set(440, 0);
    speaker->set(0, 100 * ms);
    speaker->set(330, 150 * ms);
    tonarello::hand_over_segment(*live, *own);
  }
  ~top_program() {
    if (live) munmap(live, tonarello::shared_segment_bytes());
    if (fd >= 0) close(fd);
  }
  top_program(const top_program&) = delete;
  top_program& operator=(const top_program&) = delete;

  int fd = -1;
  shared_segment* live = nullptr;
  std::unique_ptr<shared_segment> own;
};

// What a child does: adopts the segment its parent handed over, makes two
// changes on the outputs it names, and publishes its copy. Its exit status
// says how far it got (0: all the way, its tally at 5).
int run_child(int fd) {
  shared_segment* live = nullptr;
  const std::unique_ptr<shared_segment> own(
      tonarello::adopt_shared_segment(fd, static_cast<int>(getppid()), live));
  if (!own) return 3;
  const std::unique_ptr<tonarello::speaker_out> speaker =
      tonarello::start_speaker(parts_of(*own, *live), nullptr, false, tonarello::output_setup{});
  speaker->set(0, 250 * ms);
  speaker->set(262, 300 * ms);
  tonarello::publish_segment(*live, *own);
  return tally_of(*own).changes == 5 ? 0 : 4;
}

TEST(ToyOutput, AChildGoesOnCountingWhereItsParentLeftOff) {
  top_program top;
  ASSERT_GE(top.fd, 0);
  ASSERT_EQ(tally_of(*top.own).changes, 3);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(run_child(top.fd));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: the segment was not adopted; 4: the tally did not go on";
  const std::unique_ptr<shared_segment> back(tonarello::copy_segment(*top.live));
  ASSERT_TRUE(tonarello::segment_follows_on(*top.own, *back));
  tonarello::take_back_segment(*top.own, back.get());
  EXPECT_EQ(tally_of(*top.own).changes, 5);
  EXPECT_EQ(tally_of(*top.own).counting, 1);
}

// The tally's part spoilt in the mapping, as any process of the user could:
// the row's own check refuses it, as a child adopts the segment and as its
// parent takes back what a child handed back.
struct spoilt_case {
  const char* name;
  std::function<void(tally_state&)> spoil;
  bool adopted;
  bool taken_back;
};

class ToyOutputSpoilt : public ::testing::TestWithParam<spoilt_case> {};

TEST_P(ToyOutputSpoilt, IsCheckedByItsRowOnAdoptAndOnTakeBack) {
  const spoilt_case& c = GetParam();
  top_program top;
  ASSERT_GE(top.fd, 0);
  c.spoil(tally_of(*top.live));
  shared_segment* live = nullptr;
  const std::unique_ptr<shared_segment> adopted(
      tonarello::adopt_shared_segment(top.fd, static_cast<int>(getpid()), live));
  EXPECT_EQ(adopted != nullptr, c.adopted);
  if (live) munmap(live, tonarello::shared_segment_bytes());
  const std::unique_ptr<shared_segment> back(tonarello::copy_segment(*top.live));
  const bool follows = tonarello::segment_follows_on(*top.own, *back);
  EXPECT_EQ(follows, c.taken_back);
  tonarello::take_back_segment(*top.own, follows ? back.get() : nullptr);
  EXPECT_EQ(tally_of(*top.own).changes, c.taken_back ? tally_of(*back).changes : 3);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, ToyOutputSpoilt,
    ::testing::Values(
        spoilt_case{"GoneOn", [](tally_state& t) { t.changes = 9; }, true, true},
        spoilt_case{"GoneBackwards", [](tally_state& t) { t.changes = 1; }, true, false},
        spoilt_case{"Negative", [](tally_state& t) { t.changes = -4; }, false, false},
        spoilt_case{"NoLongerCounting", [](tally_state& t) { t.counting = 0; }, true, false},
        spoilt_case{"NotAFlag", [](tally_state& t) { t.counting = 7; }, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

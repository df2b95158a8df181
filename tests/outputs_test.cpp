// The speaker's outputs as the table (posix/sound/output_table.cpp, through
// native/outputs.cpp) makes them from a program's segment, each fed the same
// short script: the recording holds every tone on its sample, the device's
// queue gets the same changes on the monotonic clock, the PC speaker each
// tone in whole hertz, the divisor the others sound.
#include "outputs.h"

#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "change_queue.h"
#include "shared.h"
#include "sound/pcspkr.h"
#include "sound/recorder.h"
#include "speaker_out.h"
#include "support/segment_parts.h"
#include "support/wav_file.h"
#include "synth.h"

namespace {

using tonarello::change_queue;
using tonarello::speaker_event;
using tonarello::speaker_out;

constexpr int64_t ms = 1000000;
uint32_t d(unsigned hz) { return tonarello::speaker_divisor(hz); }
int64_t at_ms(double m) { return static_cast<int64_t>(m * ms); }

// The shared segment is large; each test gets a fresh one.
struct segment_holder {
  segment_holder() : seg(new tonarello::shared_segment()) {}
  std::unique_ptr<tonarello::shared_segment> seg;
};

std::vector<speaker_event> drain(change_queue& q) {
  std::vector<speaker_event> out;
  speaker_event e;
  while (tonarello::queue_peek(q, e)) {
    out.push_back(e);
    tonarello::queue_pop(q);
  }
  return out;
}

// The outputs a program has, as the table makes them from its segment: a
// child (owns false) those its parent's segment names.
std::unique_ptr<speaker_out> outputs_of(segment_holder& h, bool owns) {
  tonarello::shared_segment& s = *h.seg;
  const tonarello::output_parts parts{s.speaker, s.clock, s.outputs(), s.outputs()};
  return tonarello::start_speaker(parts, nullptr, owns, tonarello::output_setup{});
}

// The same short script through each sink.
void play_script(speaker_out& spk) {
  spk.set(440, 0);
  spk.delay(100, 0);
  spk.set(0, at_ms(100));
  spk.delay(50, at_ms(100));
  spk.set(330, at_ms(150));
  spk.delay(100, at_ms(150));
  spk.set(0, at_ms(250));
}

TEST(Outputs, TheRecordingHasEveryToneOnItsSample) {
  segment_holder h;
  char path[] = "/tmp/tonarello-sink-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  tonarello::record_begin(support::recording_of(*h.seg), fd, 0.25f,
                          tonarello::speaker_model::ideal);
  const std::unique_ptr<speaker_out> spk = outputs_of(h, true);
  play_script(*spk);
  spk->end_run(at_ms(250), false);
  const std::vector<int16_t> x = support::read_wav(path);
  unlink(path);
  const std::vector<support::tone_segment> segs = support::tone_segments(x);
  ASSERT_EQ(segs.size(), 2u);
  const double expected[][3] = {{0, 4800, 440}, {7200, 12000, 330}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(segs[i].start_sample, expected[i][0], 0.5) << i;
    EXPECT_NEAR(segs[i].end_sample, expected[i][1], 0.5) << i;
    EXPECT_NEAR(segs[i].freq_hz, tonarello::speaker_freq_hz(static_cast<unsigned>(expected[i][2])),
                0.5)
        << i;
  }
}

TEST(Outputs, TheDeviceQueueGetsTheSameChangesOnTheMonotonicClock) {
  segment_holder h;
  h.seg->clock.origin_ns = 5000 * ms;
  support::device_of(*h.seg).queue_consumer.store(1);
  // A child's device sink: it queues, its parent's thread plays.
  const std::unique_ptr<speaker_out> spk = outputs_of(h, false);
  play_script(*spk);
  const std::vector<speaker_event> got = drain(support::device_of(*h.seg).queue);
  const std::vector<std::pair<int64_t, uint32_t>> expected = {
      {5000 * ms, d(440)}, {5100 * ms, 0}, {5150 * ms, d(330)}, {5250 * ms, 0}};
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].at_ns, expected[i].first) << i;
    EXPECT_EQ(got[i].divisor, expected[i].second) << i;
  }
}

TEST(Outputs, ThePcSpeakerGetsEachToneInWholeHertz) {
  segment_holder h;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A child's: the segment names the device its parent opened.
  support::pcspkr_of(*h.seg).fd = fds[1];
  const std::unique_ptr<speaker_out> spk = outputs_of(h, false);
  play_script(*spk);
  tonarello::pcspkr_use(-1);
  close(fds[1]);
  std::vector<int> values;
  struct input_event ev;
  while (read(fds[0], &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
    EXPECT_EQ(ev.type, EV_SND);
    EXPECT_EQ(ev.code, SND_TONE);
    values.push_back(ev.value);
  }
  close(fds[0]);
  EXPECT_EQ(values, (std::vector<int>{440, 0, 330, 0}));
}

// The driver turns whole hertz h into divisor 1193182 / h, and only sounds
// 21 to 32766 Hz: it is given hertz it turns into the divisor the recording
// and the device sound, also where the tone asked for would give another
// (14551 Hz) or lies a little too high for it (32767 Hz); where no hertz
// gives that divisor (41 Hz's), the one next to it.
TEST(Outputs, ThePcSpeakerDriverGetsTheDivisorTheOthersSound) {
  const struct {
    unsigned hz;
    uint32_t driver_divisor;
  } cases[] = {{41, d(41) + 1},   {82, d(82) + 1},   {440, d(440)},    {3000, d(3000)},
               {14551, d(14551)}, {20000, d(20000)}, {32767, d(32767)}};
  for (const auto& c : cases) {
    const unsigned hz = c.hz;
    segment_holder h;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    support::pcspkr_of(*h.seg).fd = fds[1];
    const std::unique_ptr<speaker_out> spk = outputs_of(h, false);
    spk->set(hz, 0);
    tonarello::pcspkr_use(-1);
    close(fds[1]);
    struct input_event ev;
    ASSERT_EQ(read(fds[0], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev)) << hz;
    close(fds[0]);
    ASSERT_GT(ev.value, 20) << hz;
    ASSERT_LT(ev.value, 32767) << hz;
    EXPECT_EQ(1193182u / static_cast<unsigned>(ev.value), c.driver_divisor) << hz;
  }
}

}  // namespace

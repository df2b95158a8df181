// The null output: a player run alone with TONARELLO_AUDIO=null sounds
// nothing and counts exactly the speaker's changes its calls make, as the
// trace of the same run shows them (a repeated pitch, or 1 to 18 Hz, which
// the timer cannot make, is no change).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"
#include "synth.h"

namespace {

// The changes the trace's sound and nosound calls make.
long changes_in_trace(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  long changes = 0;
  bool known = false;
  uint32_t divisor = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string at;
    std::string program;
    std::string call;
    long hz = 0;
    words >> at >> program >> call;
    if (call == "sound") {
      words >> hz;
    } else if (call != "nosound") {
      continue;
    }
    if (hz != 0 && hz <= 18) continue;
    const uint32_t next = tonarello::speaker_divisor(static_cast<unsigned>(hz));
    if (known && next == divisor) continue;
    known = true;
    divisor = next;
    ++changes;
  }
  return changes;
}

class NullOutput : public ::testing::TestWithParam<const char*> {};

TEST_P(NullOutput, CountsEveryChangeThePlayersCallsMake) {
  std::string trace = ::testing::TempDir() + "null_output_test.XXXXXX";
  const int fd = mkstemp(trace.data());
  ASSERT_GE(fd, 0);
  close(fd);
  support::ProcessRequest request;
  request.path = std::string(PROGRAM_DIR) + "/" + GetParam();
  request.environment = {
      {"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "null"}, {"TONARELLO_TRACE", trace}};
  const support::ProcessResult result = support::run_process(request);
  const long expected = changes_in_trace(trace);
  std::remove(trace.c_str());
  ASSERT_TRUE(result.exited && result.exit_status == 0) << support::describe(result);
  ASSERT_GT(expected, 10) << "the tune's calls are in the trace";
  EXPECT_EQ(result.stderr_text, "null output: " + std::to_string(expected) + " speaker changes\n");
}

INSTANTIATE_TEST_SUITE_P(Players, NullOutput, ::testing::Values("opentune", "exittune"),
                         [](const auto& info) { return std::string(info.param); });

// A word no output takes is refused with the table's words.
TEST(NullOutputWord, IsAmongTheWordsTheRefusalLists) {
  support::ProcessRequest request;
  request.path = std::string(PROGRAM_DIR) + "/opentune";
  request.environment = {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "nul"}};
  const support::ProcessResult result = support::run_process(request);
  ASSERT_TRUE(result.exited) << support::describe(result);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.stderr_text.find("TONARELLO_AUDIO must be auto, none, pcspkr, wav:PATH or null, "
                                    "not \"nul\""),
            std::string::npos)
      << result.stderr_text;
}

}  // namespace

// The keyboard piano held down for an hour: more than 25,000 note keys
// through play mode under the virtual clock, where each one advances the
// clock by its 140 ms of waits. Memory and open descriptors must stay where
// they were after the first thousand keys, every key must reach the speaker,
// and the play window must show the run of prompts in the colours of the
// keys that preceded them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/pty_session.h"

namespace {

using testing_support::pty_session;

const std::string menu_program = PROGRAM_DIR "/tonarela";
const std::string prompt = "Play Me A Song !!!";

constexpr int play_rows = 15;
constexpr int play_cols = 80;
constexpr int play_bg_before_any_note = 4;  // red
constexpr int prompt_fg = 9;                // light blue
constexpr int64_t note_waits_ms = 30 + 110;
constexpr int64_t hour_ms = int64_t{3600} * 1000;
constexpr int keys_first_checkpoint = 1000;
constexpr int keys_mid_checkpoint = 10000;
// Enough keys for an hour of simulated repeat.
constexpr int keys_total = static_cast<int>((hour_ms + note_waits_ms - 1) / note_waits_ms);
constexpr int keys_per_batch = 1000;
// A sanitizer's allocator keeps freed blocks and allocation stacks of its
// own, so its figures grow with the allocations made, not with what is kept;
// its leak check at exit stands in for the memory figures there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memory_figures_meaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool memory_figures_meaningful = false;
#else
constexpr bool memory_figures_meaningful = true;
#endif
#else
constexpr bool memory_figures_meaningful = true;
#endif
// Growth allowed after the first thousand keys. Any allocation kept per key
// costs at least 32 bytes, over 24,000 keys far more than this.
constexpr long memory_slack_kb = 256;

// The note keys and the background each gives the prompts after it.
struct note_key {
  char key;
  int bg;
};
const note_key note_keys[] = {
    {'A', 0}, {'S', 1}, {'D', 2}, {'F', 3}, {'J', 4}, {'K', 5}, {'L', 6},
    {';', 7}, {'Q', 0}, {'W', 1}, {'E', 2}, {'R', 3}, {'U', 4}, {'I', 5},
    {'O', 6}, {'P', 7}, {'Z', 0}, {'X', 1}, {'C', 2}, {'M', 5}, {',', 6},
    {'.', 7}, {'1', 1}, {'2', 2}, {'5', 3}, {'7', 4}, {'8', 5}, {'[', 6},
};
constexpr size_t note_key_count = sizeof note_keys / sizeof note_keys[0];

// A fixed pseudo-random run of note keys, letters in either case.
std::vector<note_key> key_run(int count) {
  std::vector<note_key> run;
  uint32_t state = 12345;
  for (int i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    note_key k = note_keys[(state >> 16) % note_key_count];
    if (k.key >= 'A' && k.key <= 'Z' && (state & 0x100))
      k.key = static_cast<char>(k.key - 'A' + 'a');
    run.push_back(k);
  }
  return run;
}

struct process_figures {
  long rss_kb = -1;
  long hwm_kb = -1;
  int open_fds = -1;
};

long status_kb(const std::string& status, const std::string& field) {
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

process_figures figures_of(pid_t pid) {
  process_figures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::stringstream text;
  text << in.rdbuf();
  f.rss_kb = status_kb(text.str(), "VmRSS");
  f.hwm_kb = status_kb(text.str(), "VmHWM");
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    f.open_fds = 0;
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++f.open_fds;
    closedir(d);
  }
  return f;
}

void report(const char* stage, int keys, const process_figures& f) {
  std::printf("[ soak     ] %-6s %6d keys: VmRSS %ld kB, VmHWM %ld kB, %d open fds\n", stage, keys,
              f.rss_kb, f.hwm_kb, f.open_fds);
  const std::string key = std::string(stage) + "_";
  ::testing::Test::RecordProperty(key + "rss_kb", std::to_string(f.rss_kb));
  ::testing::Test::RecordProperty(key + "hwm_kb", std::to_string(f.hwm_kb));
  ::testing::Test::RecordProperty(key + "fds", std::to_string(f.open_fds));
}

// The menu program's own sound calls in the trace, with their clock times.
std::vector<int64_t> sound_times_ms(const std::string& trace_path) {
  std::vector<int64_t> times;
  std::ifstream in(trace_path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    int64_t time_ms = 0;
    std::string program;
    std::string call;
    if (words >> time_ms >> program >> call && program == "tonarela" && call == "sound")
      times.push_back(time_ms);
  }
  return times;
}

// What the play window must show after the run's first keys_sent keys: one
// prompt on entering play mode and one after each key, run on across the
// window, scrolled up at its bottom row, each in the background of the key
// before it. Every cell is checked, and the cursor behind the last prompt.
void expect_play_window(const pty_session& s, const std::vector<note_key>& run, int keys_sent) {
  const int64_t chars = static_cast<int64_t>(prompt.size()) * (keys_sent + 1);
  ASSERT_GE(chars, play_rows * play_cols) << "the window has not scrolled yet";
  const auto prompt_bg = [&](int64_t index) {
    return index == 0 ? play_bg_before_any_note : run[static_cast<size_t>(index - 1)].bg;
  };
  // The cursor stays on the bottom row once the window has scrolled; the
  // rows above it are full.
  const int64_t bottom_row_start = chars - chars % play_cols;
  int mismatches = 0;
  for (int row = 0; row < play_rows && mismatches < 5; ++row) {
    const int64_t row_start = bottom_row_start - int64_t{play_rows - 1 - row} * play_cols;
    for (int col = 0; col < play_cols && mismatches < 5; ++col) {
      const int64_t at = row_start + col;
      const auto shown = s.cell(col + 1, row + 1);
      std::string want_ch = " ";
      int want_bg = 0;
      if (at < chars) {
        want_ch = prompt.substr(static_cast<size_t>(at % prompt.size()), 1);
        want_bg = prompt_bg(at / static_cast<int64_t>(prompt.size()));
      } else {
        // The rest of the bottom row, blanked by the last scroll in the
        // colours of the prompt being written then.
        want_bg = prompt_bg((bottom_row_start - 1) / static_cast<int64_t>(prompt.size()));
      }
      const bool ok =
          shown.ch == want_ch && shown.bg == want_bg && (want_ch == " " || shown.fg == prompt_fg);
      if (!ok) {
        ++mismatches;
        ADD_FAILURE() << "after " << keys_sent << " keys, column " << col + 1 << " row " << row + 1
                      << " shows '" << shown.ch << "' fg " << shown.fg << " bg " << shown.bg
                      << ", expected '" << want_ch << "' bg " << want_bg;
      }
    }
  }
  EXPECT_EQ(s.cursor_row(), play_rows);
  EXPECT_EQ(s.cursor_col(), static_cast<int>(chars % play_cols) + 1);
  // The last prompt's last character, just behind the cursor.
  const int last_col = static_cast<int>((chars - 1) % play_cols) + 1;
  const int last_row = chars % play_cols == 0 ? play_rows - 1 : play_rows;
  EXPECT_EQ(s.cell(last_col, last_row).ch, "!");
  EXPECT_EQ(s.cell(last_col, last_row).bg, run[static_cast<size_t>(keys_sent - 1)].bg);
}

TEST(Soak, AnHourOfNoteKeysLeavesMemoryDescriptorsPromptsAndColoursAsTheyWere) {
  char trace_path[] = "/tmp/tonarello-soak-XXXXXX";
  const int trace_fd = mkstemp(trace_path);
  ASSERT_GE(trace_fd, 0);
  close(trace_fd);
  const std::vector<note_key> run = key_run(keys_total);
  const auto started = std::chrono::steady_clock::now();
  {
    pty_session s(menu_program, {{"TONARELLO_CLOCK", "virtual"},
                                 {"TONARELLO_AUDIO", "none"},
                                 {"TONARELLO_TRACE", trace_path}});
    ASSERT_TRUE(s.settle());
    ASSERT_NE(s.row_text(19).find("PRESS ANY KEY"), std::string::npos) << s.row_text(19);
    s.send("x");
    ASSERT_TRUE(s.settle());
    s.send("1");
    ASSERT_TRUE(s.settle());
    ASSERT_EQ(s.text(1, 1, static_cast<int>(prompt.size())), prompt);
    const process_figures at_start = figures_of(s.pid());
    report("start", 0, at_start);

    process_figures at_first;
    int sent = 0;
    while (sent < keys_total) {
      const int batch = std::min(keys_per_batch, keys_total - sent);
      std::string keys;
      const auto first = static_cast<size_t>(sent);
      for (size_t i = 0; i < static_cast<size_t>(batch); ++i) keys += run[first + i].key;
      s.send(keys);
      sent += batch;
      ASSERT_TRUE(s.settle()) << "after " << sent << " keys";
      ASSERT_FALSE(s.exited()) << "after " << sent << " keys";
      if (sent == keys_first_checkpoint) {
        ASSERT_EQ(sound_times_ms(trace_path).size(), static_cast<size_t>(sent))
            << "keys still queued at the first checkpoint";
        at_first = figures_of(s.pid());
        report("first", sent, at_first);
      }
      if (sent == keys_mid_checkpoint) {
        report("mid", sent, figures_of(s.pid()));
        expect_play_window(s, run, sent);
      }
    }
    const process_figures at_end = figures_of(s.pid());
    report("end", sent, at_end);
    if (memory_figures_meaningful) {
      EXPECT_LE(at_end.rss_kb, at_first.rss_kb + memory_slack_kb);
      EXPECT_LE(at_end.hwm_kb, at_first.hwm_kb + memory_slack_kb);
    } else {
      std::printf("[ soak     ] sanitizer build: memory figures shown, not checked\n");
    }
    EXPECT_LE(at_end.open_fds, at_first.open_fds);
    expect_play_window(s, run, sent);

    const std::vector<int64_t> sounds = sound_times_ms(trace_path);
    ASSERT_EQ(sounds.size(), static_cast<size_t>(keys_total));
    // Under the virtual clock each key's waits, and nothing else, move the
    // clock on: an hour from the first note to just past the last.
    EXPECT_EQ(sounds.back() - sounds.front(), note_waits_ms * (keys_total - 1));
    EXPECT_GE(sounds.back() - sounds.front() + note_waits_ms, hour_ms);

    // Esc back to the menu, then Esc to the exit screen and the closing tune.
    s.send("\x1b");
    usleep(150000);
    ASSERT_TRUE(s.settle());
    s.send("\x1b");
    ASSERT_TRUE(s.wait_exit(30000));
    EXPECT_TRUE(WIFEXITED(s.exit_status()));
    EXPECT_EQ(WEXITSTATUS(s.exit_status()), 0);
  }
  const double real_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ soak     ] %d keys, %.1f simulated minutes, in %.1f s of real time\n", keys_total,
              static_cast<double>(note_waits_ms * keys_total) / 60000.0, real_s);
  RecordProperty("keys", keys_total);
  unlink(trace_path);
}

}  // namespace

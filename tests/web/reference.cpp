// What the browser tests hold the web edition to, from the terminal
// edition's side:
//   web_reference screens
//     the expected screens of the terminal tests (support/menu_screens.h),
//     by name, as JSON;
//   web_reference road HEX...
//     runs tonarela (with its players, under the virtual clock) in a
//     pseudo-terminal, types each argument's bytes (hex) in turn and waits
//     for the program to settle after each; prints the screen after each
//     step and the whole trace, as JSON;
//   web_reference render RATE_HZ SAMPLES
//     the terminal edition's synthesiser at RATE_HZ, on the recorder's
//     timeline (sample k is the tone of k / RATE_HZ seconds), fed the
//     changes "ms divisor" read from stdin; prints SAMPLES samples as JSON.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/menu_screens.h"
#include "support/pty_session.h"
#include "synth.h"

namespace {

using namespace menu_screens;

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Cells as [character, fg, bg]; "\u0001" stands for any character and
// "\u0002" for any visible one, where the wording is the program's own.
std::string json_expected(const expected_screen& e) {
  std::ostringstream out;
  out << "{\"cursor\":[" << e.cursor_col << "," << e.cursor_row << "],\"cells\":[";
  for (int row = 0; row < kRows; ++row) {
    out << (row ? "," : "") << "[";
    for (int col = 0; col < kCols; ++col) {
      const want_cell& c = e.at[row][col];
      out << (col ? "," : "") << "[" << json_string(std::string(1, c.ch)) << "," << c.fg << ","
          << c.bg << "]";
    }
    out << "]";
  }
  out << "]}";
  return out.str();
}

int screens() {
  std::map<std::string, expected_screen> all = {
      {"ContinuePromptWithoutPlayers", continue_prompt_screen(false)},
      {"ContinuePromptAfterOpeningCredit", continue_prompt_screen(true)},
      {"Menu", menu_screen(kBlack)},
      {"ExitWithoutPlayers", exit_screen(false)},
      {"ExitAfterClosingCredit", exit_screen(true)},
      {"AwayAfterHark", play_screen(sheet_named("Away"), kRed)},
  };
  for (const sheet& s : kSheets) all[s.name] = play_screen(s, kBlack);
  std::cout << "{";
  bool first = true;
  for (const auto& [name, screen] : all) {
    std::cout << (first ? "" : ",") << json_string(name) << ":" << json_expected(screen);
    first = false;
  }
  std::cout << "}\n";
  return 0;
}

std::string json_shown(const testing_support::pty_session& s) {
  std::ostringstream out;
  out << "{\"cursor\":[" << s.cursor_col() << "," << s.cursor_row() << "],\"cells\":[";
  for (int row = 1; row <= kRows; ++row) {
    out << (row > 1 ? "," : "") << "[";
    for (int col = 1; col <= kCols; ++col) {
      const testing_support::shown_cell c = s.cell(col, row);
      out << (col > 1 ? "," : "") << "[" << json_string(c.ch) << "," << c.fg << "," << c.bg << "]";
    }
    out << "]";
  }
  out << "]}";
  return out.str();
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

int road(const std::vector<std::string>& steps) {
  char dir_pattern[] = "/tmp/web_reference.XXXXXX";
  if (!mkdtemp(dir_pattern)) return 1;
  const std::string dir = dir_pattern;
  const std::string trace_path = dir + "/trace";
  std::string result;
  {
    testing_support::pty_session s(PROGRAM_DIR "/tonarela",
                                   {{"TONARELLO_CLOCK", "virtual"},
                                    {"TONARELLO_AUDIO", "none"},
                                    {"TONARELLO_TRACE", trace_path}},
                                   kRows, kCols, "", dir);
    bool ok = s.settle();
    std::ostringstream out;
    out << "{\"screens\":[" << json_shown(s);
    for (const std::string& step : steps) {
      const std::string bytes = from_hex(step);
      s.send(bytes);
      // A typed Esc is a key only once nothing has followed it for a while.
      if (!bytes.empty() && bytes.back() == '\x1b') usleep(100000);
      ok = s.settle() && ok;
      out << "," << json_shown(s);
    }
    if (!s.exited()) s.wait_exit(2000);
    out << "],\"settled\":" << (ok ? "true" : "false")
        << ",\"exited\":" << (s.exited() ? "true" : "false") << ",\"trace\":[";
    std::ifstream file(trace_path);
    bool first = true;
    for (std::string line; std::getline(file, line);) {
      out << (first ? "" : ",") << json_string(line);
      first = false;
    }
    out << "]}";
    result = out.str();
  }
  std::remove(trace_path.c_str());
  rmdir(dir.c_str());
  std::cout << result << "\n";
  return 0;
}

int render(uint32_t rate_hz, long samples) {
  using namespace tonarello;
  synth_state* synth = new synth_state();
  synth_reset(*synth, 0.25f, rate_hz);
  // As the recorder: the synthesiser runs synth_lookahead samples ahead of
  // the output, so that an edge at 0 ms can ring in; each change is placed
  // before the samples it reaches back to are rendered.
  std::vector<int16_t> out(static_cast<size_t>(samples) + synth_lookahead);
  size_t done = 0;
  const auto render_to = [&](double pos) {
    const double until = pos - synth_lookahead;
    if (until <= static_cast<double>(done)) return;
    const size_t end =
        until >= static_cast<double>(out.size()) ? out.size() : static_cast<size_t>(until);
    synth_render(*synth, out.data() + done, end - done);
    done = end;
  };
  for (double ms = 0; std::cin >> ms;) {
    uint32_t divisor = 0;
    std::cin >> divisor;
    const double pos = ms * rate_hz / 1000.0 + synth_lookahead;
    render_to(pos);
    synth_change(*synth, pos, divisor);
  }
  render_to(static_cast<double>(out.size() + synth_lookahead));
  std::cout << "[";
  for (long i = 0; i < samples; ++i)
    std::cout << (i ? "," : "") << out[static_cast<size_t>(i) + synth_lookahead];
  std::cout << "]\n";
  delete synth;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "screens") return screens();
  if (what == "road") return road(std::vector<std::string>(argv + 2, argv + argc));
  if (what == "render" && argc == 4)
    return render(static_cast<uint32_t>(std::stoul(argv[2])), std::stol(argv[3]));
  std::cerr << "usage: web_reference screens | road HEX... | render RATE_HZ SAMPLES\n";
  return 2;
}

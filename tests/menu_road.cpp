// Drives the menu program's whole road in an 80x25 pseudo-terminal: the
// continue prompt, the menu, every sheet and the scale chart with note keys,
// Alt+N, and the exit screen. Each key waits for the screen it leads to.
//
//   menu_road PROGRAM [ARGUMENT...]
//
// PROGRAM is run as given (no PATH search), so the road can be driven
// through a wrapper, e.g. valgrind with the menu program as its argument.
// Exits with the program's own exit status (128 + the signal that ended
// it), or 125 when the road could not be driven.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "support/pty_session.h"

namespace {

using testing_support::pty_session;
using Clock = std::chrono::steady_clock;

constexpr int road_failed = 125;
// Under valgrind a screen can take many seconds; the whole road has this long.
constexpr auto road_time = std::chrono::minutes(10);
// Quiet this long with nothing of the program's running: it waits for a key,
// and a lone Esc has been taken as typed.
constexpr int quiet_ms = 300;

const std::string continue_prompt = "PRESS ANY KEY";
const std::string menu_title = "ON-SCREEN SHEET MUSIC";
const std::string play_prompt = "Play Me A Song";

size_t count(const std::string& text, const std::string& marker) {
  size_t n = 0;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
  return n;
}

int remaining_ms(Clock::time_point give_up) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

class road {
 public:
  road(pty_session& session, Clock::time_point give_up) : s_(session), give_up_(give_up) {}

  // Types keys; with a marker, waits until it has been written once more
  // than before. Then waits until the program is idle again.
  bool key(const std::string& bytes, const std::string& marker = "") {
    const size_t seen = marker.empty() ? 0 : count(s_.output(), marker);
    s_.send(bytes);
    if (!marker.empty() && !wait_for(marker, seen)) return false;
    return s_.settle(quiet_ms, remaining_ms(give_up_)) || fail("the program did not settle");
  }

  bool wait_for(const std::string& marker, size_t seen_before) {
    while (count(s_.output(), marker) <= seen_before) {
      if (s_.exited() || remaining_ms(give_up_) == 0) return fail("no \"" + marker + "\" shown");
      s_.settle(quiet_ms, remaining_ms(give_up_));
    }
    return true;
  }

 private:
  static bool fail(const std::string& why) {
    std::fprintf(stderr, "menu road: %s\n", why.c_str());
    return false;
  }

  pty_session& s_;
  Clock::time_point give_up_;
};

bool drive(road& r) {
  if (!r.wait_for(continue_prompt, 0) || !r.key("x", menu_title)) return false;
  if (!r.key("g")) return false;  // not a menu key: the menu stays
  for (const char choice : std::string("123456789\r")) {
    if (!r.key(std::string(1, choice), play_prompt)) return false;
    if (!r.key("asdfjkl;qwerUIOPzxcm,.1257[8")) return false;
    if (!r.key("\r bhnt\x1b[A\x1b[D\x1bOP")) return false;
    if (!r.key("\x1b", menu_title)) return false;
  }
  // Alt+N reads as 0, then 49, the key 1: the first sheet.
  return r.key("\x1bn", play_prompt) && r.key("\x1b", menu_title);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: menu_road PROGRAM [ARGUMENT...]\n");
    return road_failed;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  const Clock::time_point give_up = Clock::now() + road_time;
  try {
    pty_session session(argv[1], {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "none"}}, 25,
                        80, "", "", args);
    road r(session, give_up);
    if (!drive(r)) return road_failed;
    session.send("\x1b");  // the exit screen, then the closing tune to its end
    if (!session.wait_exit(remaining_ms(give_up))) {
      std::fprintf(stderr, "menu road: the program did not end\n");
      return road_failed;
    }
    const int status = session.exit_status();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const std::string driven = argv[argc - 1];
    std::printf("menu road: %s ended with status %d\n",
                driven.substr(driven.rfind('/') + 1).c_str(), code);
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "menu road: %s\n", e.what());
    return road_failed;
  }
}

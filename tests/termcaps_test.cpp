// The terminal's description, read from the terminfo database installed on
// the machine, and what is chosen from it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "tty/terminfo.h"

namespace tonarello {
namespace {

struct caps_case {
  const char* term;
  bool addressable;
  bool bce;
  bool ech;
  bool scroll_region;
  bool scroll_up;
  colour_support colours;
};

void PrintTo(const caps_case& c, std::ostream* out) { *out << (c.term[0] ? c.term : "(unset)"); }

constexpr colour_support kBright = colour_support::bright;

// xterm has it all; GNU screen and tmux's own entry lack bce and ech (tmux
// itself erases in colour, but its entry does not say so); the Linux
// console lacks SU; a VT100 has no colours; the dumb terminal cannot place
// its cursor; an 8-colour entry of an unknown family gets bold for bright.
// Unset or unknown, TERM means ECMA-48 and xterm behaviour.
const caps_case kCaps[] = {
    {"xterm-256color", true, true, true, true, true, kBright},
    {"screen", true, false, false, true, true, kBright},
    {"tmux-256color", true, false, false, true, true, kBright},
    {"linux", true, true, true, true, false, kBright},
    {"vt100", true, false, false, true, false, colour_support::none},
    {"dumb", false, false, false, false, false, colour_support::none},
    {"ansi", true, false, true, false, true, colour_support::bold_bright},
    {"no-such-terminal-here", true, true, true, true, true, kBright},
    {"", true, true, true, true, true, kBright},
};

class TerminalCaps : public ::testing::TestWithParam<caps_case> {};

TEST_P(TerminalCaps, FollowTheTerminfoEntry) {
  const caps_case& c = GetParam();
  const terminal_caps got = choose_caps(describe_terminal(c.term));
  EXPECT_EQ(got.addressable, c.addressable);
  EXPECT_EQ(got.bce, c.bce);
  EXPECT_EQ(got.ech, c.ech);
  EXPECT_EQ(got.scroll_region, c.scroll_region);
  EXPECT_EQ(got.scroll_up, c.scroll_up);
  EXPECT_EQ(static_cast<int>(got.colours), static_cast<int>(c.colours));
}

INSTANTIATE_TEST_SUITE_P(Terminals, TerminalCaps, ::testing::ValuesIn(kCaps), [](const auto& info) {
  std::string name = info.param.term[0] ? info.param.term : "Unset";
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// The colours chosen from the count an entry gives, whatever its family.
TEST(TerminalCaps, ColoursFollowTheCountAndTheFamily) {
  const struct {
    const char* name;
    int colours;
    colour_support want;
  } cases[] = {
      {"xterm", 8, colour_support::bright},
      {"screen.linux", 8, colour_support::bright},
      {"rxvt-unicode", 88, colour_support::bright},
      {"sun-color", 8, colour_support::bold_bright},
      {"wy370", 64, colour_support::bright},
      {"vt220", -1, colour_support::none},
      {"tek", 2, colour_support::none},
  };
  for (const auto& c : cases) {
    terminal_description d;
    d.found = true;
    d.cursor_address = true;
    d.name = c.name;
    d.max_colours = c.colours;
    EXPECT_EQ(static_cast<int>(choose_caps(d).colours), static_cast<int>(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace tonarello

// The opening tune: the body twice, a one-second E3, then the credit line.
// It reads nothing and runs the same alone or under the menu program's
// welcome panel, whose colours and width the credit line matches.
#include "score.h"

// The tune body, one constant per printed score line; kept unwrapped so that
// each source line reads like its row of the score.
// clang-format off
constexpr auto line_1 = score("123/90 164/90 196/700 220/400 196/90 246/700 261/150 246/400");
constexpr auto line_2 = score("146/90 184/90 220/400 -20 220/400 184/400 146/700 164/150 184/400");
constexpr auto line_3 = score("123/90 164/90 196/700 164/400 -20 130/90 164/700 154/150 164/400");
constexpr auto line_4 = score("123/90 146/90 184/400 -20 184/400 154/400 123/700 164/400");
constexpr auto line_5 = score("123/90 164/90 196/700 220/400 146/90 196/90 246/700 261/400");
constexpr auto line_6 = score("261/80 246/80 261/80 246/80 261/80 246/190");
constexpr auto line_7 = score("146/90 184/90 220/400 -20 220/400 184/400 146/700 164/150 184/400");
constexpr auto line_8 = score("123/90 164/90 196/400 184/150 164/400 123/90 154/400 137/150 154/400");
constexpr auto line_9 = score("110/90 130/90 164/700 -20 164/400");
constexpr auto line_10 = score("196/80 184/80 196/80 184/80 196/80 184/80 196/80 184/80 196/190");
// clang-format on

// Held on from the last tone of the second pass without a break.
constexpr auto coda = score("164/1000");

int main() {
  signed char a = 0;
  while (a <= 1) {
    play(line_1);
    play(line_2);
    play(line_3);
    play(line_4);
    play(line_5);
    play(line_6);
    play(line_7);
    play(line_8);
    play(line_9);
    play(line_10);
    ++a;
  }
  play(coda);
  nosound();

  textbackground(12);
  textcolor(2);
  // Padded to the 78 columns of the welcome panel's rows, so that under the
  // menu program the line closes the panel in its own colours.
  cprintf(
      "    Adaptation,Arrangement,Programming by Quennelsworth"
      "                       "
      "\n\r");
  return 0;
}

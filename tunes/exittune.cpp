// The closing tune: twice section A, then section B, all of it twice, then
// the credit line. It reads nothing and runs the same alone or under the
// menu program's exit screen, where the line end scrolls the screen up.
#include "score.h"

// One constant per printed score line; kept unwrapped so that each source
// line reads like its row of the score.
// clang-format off
constexpr auto line_a1 = score("329/50 392/50 493/200 -30 587/100 493/100 369/200 -30 493/100 369/100");
// As a constexpr initialiser, score() is evaluated while compiling, so a string it cannot turn
// into a constant stops the build, not the running tune.
constexpr auto line_a2 = score("293/200 -30 369/100 293/100 246/400");
constexpr auto line_a3 = score("184/100 246/100 293/100 246/100 276/100 246/100 276/100 246/100");
// The 247 is the score's own: one B3 a hertz above all the others.
constexpr auto line_a4 = score("233/100 276/100 329/100 276/100 293/200 -30 247/200 -30");
// Note for note line_a1 without its two lead-in notes, 329/50 and 392/50; a change to the shared
// phrase belongs in both.
constexpr auto line_a5 = score("493/200 -30 587/100 493/100 369/200 -30 493/100 369/100");
constexpr auto line_a6 = score("293/200 -30 369/100 293/100 246/400");
// A -10 entry stands between neighbouring notes of equal pitch, where no change of pitch would
// mark the new note. The last step, 293 to 276, does without one.
constexpr auto line_a7 = score("293/200 -10 293/200 -10 293/200 -10 293/200 -10 493/200 -10 293/200 -10 293/200 276/200");
constexpr auto line_a8 = score("369/200 -10 369/200 -10 369/200 -10 369/200 -10 587/200 -10 369/200 -10 369/200 349/200");
constexpr auto line_a9 = score("276/100 369/100 440/100 369/100 415/100 369/100 415/100 369/100");
constexpr auto line_a10 = score("349/100 415/100 493/100 415/100 440/100 415/100 440/100 415/100");
constexpr auto line_a11 = score("369/100 440/100 369/100 349/100 369/100 493/100 369/100 349/100");
// Repeats line_a11 with just the second and sixth notes raised: 440 becomes 554 and 493 becomes
// 587.
constexpr auto line_a12 = score("369/100 554/100 369/100 349/100 369/100 587/100 369/100 349/100");
constexpr auto line_a13 = score("369/100 587/100 554/100 493/100 554/100 440/100 415/100 369/100");
constexpr auto line_a14 = score("293/50 369/50 440/200 -30 415/200 -30 369/400");

constexpr auto line_b1 = score("-30 246/50 293/50 369/200 -30 440/100 369/100 276/200 -30 369/100 276/100");
constexpr auto line_b2 = score("220/200 -30 276/100 220/100 184/400");
constexpr auto line_b3 = score("261/200 246/200 329/200 -30 310/100 369/100");
constexpr auto line_b4 = score("440/200 -30 392/100 369/100 392/200 329/200");
constexpr auto line_b5 = score("392/200 -30 493/100 392/100 329/200 -30 392/100 329/100");
constexpr auto line_b6 = score("276/200 -30 329/100 276/100 220/400");
// The leading -30 separates two equal notes across the line break: line_b6 ends on 220 and this
// line starts on 220.
constexpr auto line_b7 = score("-30 220/100 293/100 369/100 293/100 329/100 293/100 329/100 293/100");
constexpr auto line_b8 = score("276/100 329/100 392/100 329/100 369/100 329/100 369/100 329/100");
constexpr auto line_b9 = score("293/100 369/100 293/100 276/100 293/100 392/100 293/100 276/100");
constexpr auto line_b10 = score("293/100 440/100 293/100 276/100 293/100 493/100 293/100 276/100");
constexpr auto line_b11 = score("293/100 493/100 440/100 392/100 440/100 369/100 329/100 293/100");
constexpr auto line_b12 = score("246/50 293/50 369/200 -30 329/200 -30 293/400");
// The trailing -30 belongs to the join: this line ends on 329 and line_b14 opens on 329. line_b14
// has the same pattern but ends on 293 before a 493, and carries no such entry.
constexpr auto line_b13 = score("369/200 -10 369/200 -10 369/200 -10 369/200 -10 587/200 -10 369/200 -10 369/200 329/200 -30");
constexpr auto line_b14 = score("329/200 -10 329/200 -10 329/200 -10 329/200 -10 554/200 -10 329/200 -10 329/200 293/200");
constexpr auto line_b15 = score("493/200 -30 587/100 493/100 392/500");
constexpr auto line_b16 = score("493/50 440/50 392/50 369/50 329/500");
constexpr auto line_b17 = score("392/50 369/50 329/50 293/50 261/100 329/100 392/100 329/100 261/100 246/100 261/100 246/100");
constexpr auto line_b18 = score("233/200 184/200 196/200 184/200");
constexpr auto line_b19 = score("246/200 -30 233/100 276/100 329/200 -30 293/100 276/100");
constexpr auto line_b20 = score("293/200 -30 246/50 276/50 293/50 329/50 369/200 -30 246/100 293/100 369/100");
constexpr auto line_b21 = score("493/200 369/200 329/100 293/100 276/100 293/100 246/500");
// clang-format on

static void section_a() {
  play(line_a1);
  play(line_a2);
  play(line_a3);
  play(line_a4);
  play(line_a5);
  play(line_a6);
  play(line_a7);
  play(line_a8);
  play(line_a9);
  play(line_a10);
  play(line_a11);
  play(line_a12);
  play(line_a13);
  play(line_a14);
}

// The order matters beyond the melody, since entries at the ends of line_b7 and line_b13 are
// fitted to the neighbouring line; moving a line means checking both of its joins.
static void section_b() {
  play(line_b1);
  play(line_b2);
  play(line_b3);
  play(line_b4);
  play(line_b5);
  play(line_b6);
  play(line_b7);
  play(line_b8);
  play(line_b9);
  play(line_b10);
  play(line_b11);
  play(line_b12);
  play(line_b13);
  play(line_b14);
  play(line_b15);
  play(line_b16);
  play(line_b17);
  play(line_b18);
  play(line_b19);
  play(line_b20);
  play(line_b21);
}

int main() {
  signed char a = 0;
  // The two passes give A A B A A B, so section_a runs four times and section_b twice.
  while (a <= 1) {
    // Declared inside the outer loop so that it starts from 0 on each pass; otherwise the second
    // pass would skip section_a.
    signed char b = 0;
    while (b <= 1) {
      section_a();
      ++b;
    }
    section_b();
    ++a;
  }
  // Silences the speaker before the credit line is written, so no tone is left sounding after the
  // program ends.
  nosound();

  // Colours apply to text written afterwards, so both are set before cprintf.
  textbackground(12);
  textcolor(2);
  // cprintf does not turn a line feed into a new line start, hence the explicit carriage return.
  // The text is 55 characters, so from column 1 of an 80-column screen it does not wrap, and just
  // the line feed can scroll.
  cprintf("Adaptation,Arrangement,and Programming by Quennelsworth\n\r");
  return 0;
}

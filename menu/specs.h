// The menu program's fixed screens: the key chart, the nine carol sheets and
// the exit screen. Each screen member clears the window it is given (the menu
// window, rows 17-25, red on green) and draws into it, leaving window and
// colours as they were, so the caller can switch straight to play mode.
//
// Sheet notation: a note is "(key)" with an optional duration mark, "++"
// whole, "+" half, one backslash eighth, two backslashes sixteenth, none
// quarter; groups are three blanks apart.
#pragma once

#include "console.h"

// Every screen line stays one literal as wide as its row, so that the source
// reads like the screen.
// clang-format off
class specs {
 public:
  // The exit screen over the whole screen, then the closing tune. Returns when
  // the tune player has ended (or at once if it cannot start), with the whole
  // screen as window, red on green and the cursor at column 1 of row 25.
  void salespitch() {
    textbackground(12);  // only the low three bits count: red
    window(1, 1, 80, 25);
    clrscr();
    textcolor(2);
    gotoxy(5, 3);
    cprintf("              We hope you've enjoyed playing with TONARELLO !!\n\n\r");
    cprintf("              The exciting registered version of TONARELLO features:\n\n\r");
    cprintf("       * Dazzling VGA graphics\n\r");
    cprintf("       * Twice as much on-screen sheet music. (Plus, as you order more\n\r");
    cprintf("         from our catalog, you'll be able to just add it on).\n\r");
    cprintf("       * A large selection of preprogrammed songs for your listening\n\r");
    cprintf("         enjoyment. You can play them all in order or play the ones you\n\r");
    cprintf("         want in any order. You can even make them repeat. Just like\n\r");
    cprintf("         your CD player!! You can also play them by themselves, without\n\r");
    cprintf("         TONARELLO. (Plus, as you order more from our catalog, you'll\n\r");
    cprintf("         be able to add those on too).\n\r");
    cprintf("       * No special equipment or hardware required!\n\n\r");
    cprintf("        ***The registered version of TONARELLO costs only $20 dollars!!***\n\n\r");
    cprintf("           We will send our complete product catalog with each order.\n\n\r");
    cprintf("        Send check or money order only, payable to:");
    // The vendor's address, a green box beside "payable to:".
    textbackground(2);
    textcolor(4);
    gotoxy(53, 22);
    cprintf(" Pinecone Melody Co.  ");
    gotoxy(53, 23);
    cprintf(" P.O. Box 4127        ");
    gotoxy(53, 24);
    cprintf(" Holly Ford, KS 67999 \n\r");
    // The player writes its credit line from column 1 of row 25.
    spawnl(0, "exittune.exe", nullptr);
  }

  // The key chart for play mode. The L key is shown in lower case; both cases play.
  void scale() {
    clrscr();
    gotoxy(25, 1);
    cprintf("KEYBOARD SCALE - KEYS AND NOTES\n\r");
    cprintf("    A]........(b)  Q]........(c)    Z]........(a#/bf)  1]........(c#/df)\n\r");
    cprintf("    S]........(c)  W]........(d)    X]........(c#/df)  2]........(d#/ef)\n\r");
    cprintf("    D]........(d)  E]........(e)    C]........(d#/ef)  5]........(f#/gf)\n\r");
    cprintf("    F]........(e)  R]........(f)    M]........(f#/gf)  7]........(g#/af)\n\r");
    cprintf("    J]........(f)  U]........(g)    ,]........(g#/af)  8]........(a#/bf)\n\r");
    cprintf("    K]........(g)  I]........(a)    .]........(a#/bf)  []........(c#/df)\n\r");
    cprintf("    l]........(a)  O]........(b) Note symbols: Whole=++  Half=+  Eighth=\\ \n\r");
    cprintf("    ;]........(b)  P]........(c)        Sixteenth=\\\\  Quarter=(no symbol) ");
  }

  void silent() {
    clrscr();
    gotoxy(30, 1);
    cprintf("SILENT NIGHT HOLY NIGHT\n\n\r");
    cprintf("        (J\\)(K\\\\)(J\\)(D)   (J\\)(K\\\\)(J\\)(D)   (Q)(Q\\)(L)   (.)(.\\)(J) \n\n\r");
    cprintf("        (K)(K\\)(.\\)(L\\\\)(K\\)   (J)(K\\\\)(J\\)(D) \n\n\r");
    cprintf("        (K)(K\\)(.\\)(L\\\\)(K\\)   (J)(K\\\\)(J\\)(D) \n\n\r");
    cprintf("        (Q)(Q\\)(2)(Q\\\\)(L\\)(.)(W)   (.\\)(J\\)(D\\)(J\\)(C\\)(S\\)(Z+)");
  }

  void noel() {
    clrscr();
    gotoxy(33, 1);
    cprintf("THE FIRST NOEL\n\n\r");
    cprintf("        [ (M\\)(F\\)(D)   (F\\)(M\\)(K\\)(L+)   (;\\)(1\\)(W)(1)(;)(L+) \n\n\r");
    cprintf("        (;\\)(1)(W)(1)(;)(L)(;)(1)(W)(L)(K)(M+) ] <-REPEAT \n\n\r");
    cprintf("        CHORUS: (M\\)(F\\)(D)   (F\\)(M\\)(K\\)(L+)   (W\\)(1\\)(;+)   (;)(L+)(L) \n\n\r");
    cprintf("                (W)(1)(;)(L)(;)(1)(W)(L)(K)(M)");
  }

  void joy() {
    clrscr();
    gotoxy(30, 1);
    cprintf("JOY TO THE WORLD\n\n\r");
    cprintf("        (W)(1\\)(;\\\\)(L)   (K)(M)(F)(D)   (L\\)(;)(;\\)(1)(1\\)(W)\n\n\r");
    cprintf("        [ (W\\)(W\\)(1\\)(;\\)(L\\)(L\\)(K\\) ] <-REPEAT\n\n\r");
    cprintf("        (M\\)(M\\)(M\\)(M\\)(M\\\\)(K\\\\)(L)   (K\\\\)(M\\)(F\\)(F\\)(F\\)(F\\\\)(M\\\\)(K)\n\n\r");
    cprintf("        (M\\\\)(F\\\\)(D\\\\)(W)(;\\)   (L)(K\\\\)(M\\)(K\\)   (M)(F)(D+)");
  }

  // Uses rows 1-7 only.
  void away() {
    clrscr();
    gotoxy(30, 1);
    cprintf("AWAY IN A MANGER\n\n\r");
    cprintf("      (W)(W)(Q\\)(;)(;)(L)   (K)(K)(M)(F)(D+)   (D)(D)(F\\)(D)(D)(L)\n\n\r");
    cprintf("      (M)(F)(D)(K)(;)   (W)(W)(Q\\)(;)(;)(L)(K)(K)(M)(F)(D)\n\n\r");
    cprintf("      (D)(Q)(;\\)(L)(;)(L)   (K)(L)(F)(M)(K)");
  }

  void bethlehem() {
    clrscr();
    gotoxy(30, 1);
    cprintf("O LITTLE TOWN OF BETHLEHEM\n\n\r");
    cprintf("      (;)(;)(;)(.)(;)(W)(Q)(F)   (L)(K)(M\\)(K\\)(L)(D)(;+)\n\n\r");
    cprintf("      (;)(;)(;)(E)(W)(W)(Q)(F)   (L)(K)(M\\)(K\\)(;)(L)(K)\n\n\r");
    cprintf("      (;)(;)(;)(L)(K)(M+)(M)   (M)(F)(M)(K)(L)(;+)\n\n\r");
    cprintf("      (;)(;)(;)(.)(;)(W)(Q)(F)   (E)(W)(K)(;)(L\\)(K)");
  }

  // The last line ends with a blank row too, so rows 8 and 9 stay empty.
  void angels() {
    clrscr();
    gotoxy(20, 1);
    cprintf("ANGLES WE HAVE HEARD ON HIGH\n\n\r");
    cprintf("      [ (L)(L)(L)(Q)(Q)(.\\)(L+)   (L)(K)(L)(Q)(L)(K)(J+) ] <-REPEAT\n\n\r");
    cprintf("      CHORUS: [ (Q+)(W)(Q)(.)(L)   (.+)(Q)(.)(L)(K)\n\n\r");
    cprintf("      (L+)(.)(L)(K)(J)   (K)(S)(S+)   (J)(K)(L)(.)(L)(K) ] <-REPEAT\n\n\r");
  }

  void midnight() {
    clrscr();
    gotoxy(20, 1);
    cprintf("IT CAME UPON A MIDNIGHT CLEAR\n\n\r");
    cprintf("      (J\\)(W\\)(Q\\)(Q\\)(.\\)(K\\)(J)(K\\)(J)   (J\\)(K\\)(L\\)(.\\)(.\\)(Q\\)(W\\)(Q+)\n\n\r");
    cprintf("      (J\\)(W\\)(L\\)(Q\\)(.\\)(K\\)(J)(K\\)(J)   (J\\)(K\\)(K\\)(L\\)(K\\)(J\\)(.+)\n\n\r");
    cprintf("      (W\\)(W\\)(D\\)(D\\)(F\\)(M\\)(K)(L\\)(.)(W\\)(Q\\)(.\\)(L\\)(K\\)(L\\)(K\\)(M\\)\n\n\r");
    cprintf("      (J\\)(W)(L\\)(Q\\)(.\\)(J)(K\\)(J)   (J\\)(K)(K\\)(L\\)(K\\)(J)(.+)");
  }

  // No title row: the title words stand in the left margin.
  void hark() {
    clrscr();
    cprintf("                      (D)(K)(K)(M\\)(K)(;)(;)(L)   (W)(W)(W)(Q\\)(;)(L)(;+)\n\n\r");
    cprintf("   HEARK              (D)(K)(K)(M\\)(K)(;)(;)(L)   (W)(L)(L)(M\\)(M)(F)(D)\n\n\r");
    cprintf("   THE HERALD         (W)(W)(W)(K)(Q)(;)(;)(L)   (W)(W)(W)(K)(Q)(;)(;)(L)\n\n\r");
    cprintf("   ANGLES SING        (E)(E)(E)(W)(Q)(;)(Q+)   (L)(;\\)(Q\\)(W)(K\\)(K)(L)(;+)\n\n\r");
    cprintf("                      (E)(E\\)(E)(W)(Q)(;)(Q+)   (L)(;\\)(Q\\)(W)(K\\)(K)(L)(K+)");
  }

  // No title row: the title words stand in the left margin.
  void faithful() {
    clrscr();
    cprintf("                         (,)(,)(C)(,)(.)(C)   (Q)(.)(Q)(1)(Q)(.)\n\n\r");
    cprintf("    O COME               (,)(,)(K)(J)(K)(,)(.)(Q)(K)(J)(C\\)(C++)\n\n\r");
    cprintf("    ALL YE               (2)(1)(Q)(1)(Q)   (.)(Q)(,)(.)(K)(J)(C)\n\n\r");
    cprintf("    FAITHFUL             (,)(,)(K)(,)(.)(,)(C)   (Q)(Q)(.)(Q)(1)(Q)(.)\n\n\r");
    cprintf("                      (Q)(1)(Q)(.)(,)(K+)(,)(1)   (Q+)(.)(,)(,+)");
  }

 private:
  [[maybe_unused]] char x;  // never read or written: the screens keep no state
};
// clang-format on

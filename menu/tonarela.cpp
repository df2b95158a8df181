// TONARELLO: the welcome panel over the opening tune, the carol menu, the
// keyboard piano and, on leaving, the exit screen over the closing tune.
#include "console.h"
#include "specs.h"

int main() {
  specs x;               // serves the exit screen only
  signed char note = 0;  // the key just read, upper case; codes above 127 turn
                         // negative and so match no key of either table

  // Every screen line stays one literal as wide as its row, and the note keys
  // one line each, so that the source reads like the screen and the key chart.
  // clang-format off
  clrscr();
  textbackground(12);  // only the low three bits count: red
  textcolor(2);
  gotoxy(1, 5);
  cprintf("              THANK YOU for downloading the Shareware version of              \n\r");
  cprintf("                                 *TONARELLO*                                  \n\r");
  cprintf("        This program is free for you and your family to have and enjoy.       \n\r");
  cprintf("                   TONARELLO allows you to play music using                   \n\r");
  cprintf("   your keyboard and standard PC speaker. NO SPECIAL EQUIPMENT NECESSARY.     \n\r");
  cprintf("   Included with this version is on-screen sheet music for nine best-loved    \n\r");
  cprintf("   Christmas carols. The music playing now, the old English air \"Greensleeves\"\n\r");
  cprintf("   (\"What Child Is This?\" at Christmas), and J. S. Bach's \"Badinerie\" on exit \n\r");
  cprintf("   (Orchestral Suite No. 2 in B minor) are separate programs you can run by   \n\r");
  cprintf("   themselves anytime you want. You could even put one in your autoexec.bat   \n\r");
  cprintf("   to play whenever you turn your computer on. As you exit the program we'll  \n\r");
  cprintf("   give you some more information about obtaining the exciting registered     \n\r");
  cprintf("   version of TONARELLO, and also our product catalog.                        \n\r");
  // The opening tune plays under the panel; its player then writes its credit
  // line on row 18, and the prompt follows wherever it left the cursor.
  spawnl(0, "opentune.exe", nullptr);
  cprintf("   ........................PRESS ANY KEY TO CONTINUE..........................");
  textbackground(0);
  getch();

  for (;;) {
    // The first clear wipes whatever window is current: the whole screen after
    // the welcome, the play window after play mode, the menu window after a
    // key the menu does not know.
    clrscr();
    textbackground(2);
    textcolor(4);
    window(1, 17, 80, 25);
    clrscr();
    cprintf("             ON-SCREEN SHEET MUSIC.Enter the number of your selection.       \n\r");
    cprintf("             ENTER) PLAY A SONG    5) Little Town Of Bethlehem               \n\r");
    cprintf("             1) Silent Night       6) Angels We Have Heard On High           \n\r");
    cprintf("             2) The First Noel     7) It Came Upon A Midnight Clear          \n\r");
    cprintf("             3) Joy To The World   8) Hark The Herald Angels Sing            \n\r");
    cprintf("             4) Away In A Manger   9) Come All Ye Faithful                   \n\r");
    cprintf("                            Press [ESC] to exit                              \n\r");
    cprintf(" SPECIAL NOTE: While playing a song the [ENTER] key turns off the sound and  \n\r");
    cprintf("               [ESC] brings you back to this menu.                           ");
    note = toupper(getch());
    if (note == 27) break;  // Esc: on to the exit screen
    {
      specs x;  // serves the key chart and the sheets
      switch (note) {
        case 13: x.scale(); break;  // Enter
        case '1': x.silent(); break;
        case '2': x.noel(); break;
        case '3': x.joy(); break;
        case '4': x.away(); break;
        case '5': x.bethlehem(); break;
        case '6': x.angels(); break;
        case '7': x.midnight(); break;
        case '8': x.hark(); break;
        case '9': x.faithful(); break;
        default: continue;  // draw the menu again
      }
    }

    // Play mode: the prompts run on across the play window, each in the
    // background of the last note played. The window is not cleared, so the
    // prompts go over whatever colour the last return to the menu left.
    textbackground(4);
    textcolor(9);
    window(1, 1, 80, 15);
    do {
      cprintf("Play Me A Song !!!");
      note = toupper(getch());
      // A note key breaks the sounding tone for 30 ms so that a repeated note
      // is heard as two, then holds the new one for at least 110 ms. It goes
      // on sounding until the next note key, Enter or Esc.
      switch (note) {
        case 13:  // Enter: silence
        case 27:  // Esc: silence, and back to the menu
          nosound();
          break;
        // Natural notes B2 to B3.
        case 'A': nosound(); delay(30); textbackground(0); sound(123); delay(110); break;
        case 'S': nosound(); delay(30); textbackground(1); sound(130); delay(110); break;
        case 'D': nosound(); delay(30); textbackground(2); sound(146); delay(110); break;
        case 'F': nosound(); delay(30); textbackground(3); sound(164); delay(110); break;
        case 'J': nosound(); delay(30); textbackground(4); sound(174); delay(110); break;
        case 'K': nosound(); delay(30); textbackground(5); sound(196); delay(110); break;
        case 'L': nosound(); delay(30); textbackground(6); sound(220); delay(110); break;
        case ';': nosound(); delay(30); textbackground(7); sound(246); delay(110); break;
        // Natural notes C4 to C5.
        case 'Q': nosound(); delay(30); textbackground(0); sound(261); delay(110); break;
        case 'W': nosound(); delay(30); textbackground(1); sound(293); delay(110); break;
        case 'E': nosound(); delay(30); textbackground(2); sound(329); delay(110); break;
        case 'R': nosound(); delay(30); textbackground(3); sound(349); delay(110); break;
        case 'U': nosound(); delay(30); textbackground(4); sound(392); delay(110); break;
        case 'I': nosound(); delay(30); textbackground(5); sound(440); delay(110); break;
        case 'O': nosound(); delay(30); textbackground(6); sound(493); delay(110); break;
        case 'P': nosound(); delay(30); textbackground(7); sound(523); delay(110); break;
        // Sharps A#2 to A#3.
        case 'Z': nosound(); delay(30); textbackground(0); sound(116); delay(110); break;
        case 'X': nosound(); delay(30); textbackground(1); sound(137); delay(110); break;
        case 'C': nosound(); delay(30); textbackground(2); sound(154); delay(110); break;
        case 'M': nosound(); delay(30); textbackground(5); sound(184); delay(110); break;
        case ',': nosound(); delay(30); textbackground(6); sound(207); delay(110); break;
        case '.': nosound(); delay(30); textbackground(7); sound(233); delay(110); break;
        // Sharps C#4 to C#5.
        case '1': nosound(); delay(30); textbackground(1); sound(276); delay(110); break;
        case '2': nosound(); delay(30); textbackground(2); sound(310); delay(110); break;
        case '5': nosound(); delay(30); textbackground(3); sound(369); delay(110); break;
        case '7': nosound(); delay(30); textbackground(4); sound(415); delay(110); break;
        case '8': nosound(); delay(30); textbackground(5); sound(466); delay(110); break;
        case '[': nosound(); delay(30); textbackground(6); sound(554); delay(110); break;
        // Any other key leaves the tone and the background as they are.
      }
    } while (note != 27);
  }
  // clang-format on

  x.salespitch();
  textbackground(0);
  return 0;
}

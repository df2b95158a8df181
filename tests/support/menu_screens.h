// The menu program's screens as they must look, built from the texts it must
// show. The texts are transcribed here on their own, so that a slip in the
// program's copy cannot hide behind the same slip in the tests; each carries
// its width, which guards the transcription in turn. Shared by the terminal
// tests and the browser tests' reference (tests/web/reference.cpp), so that
// both editions are held to the same screens.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace menu_screens {

// --- The texts ----------------------------------------------------------------

// A line of a screen: where it starts and its width without the line end.
// Rows and columns are those of the window it is drawn in.
struct placed_text {
  int row;
  int col;
  const char* text;  // nullptr: wording left to the program (see its screen)
  int width;
};

// Colour numbers as the PC names them.
inline constexpr int kBlack = 0;
inline constexpr int kGreen = 2;
inline constexpr int kRed = 4;
inline constexpr int kLightBlue = 9;
inline constexpr int kStartup = -1;  // the terminal's default, which a fresh terminal starts in

// clang-format off
// Screen rows. Lines 7 to 9 (rows 11 to 13) are the program's own wording: only
// their form is fixed.
inline const std::vector<placed_text> kWelcome = {
    {5, 1, R"~(              THANK YOU for downloading the Shareware version of              )~", 78},
    {6, 1, R"~(                                 *TONARELLO*                                  )~", 78},
    {7, 1, R"~(        This program is free for you and your family to have and enjoy.       )~", 78},
    {8, 1, R"~(                   TONARELLO allows you to play music using                   )~", 78},
    {9, 1, R"~(   your keyboard and standard PC speaker. NO SPECIAL EQUIPMENT NECESSARY.     )~", 78},
    {10, 1, R"~(   Included with this version is on-screen sheet music for nine best-loved    )~", 78},
    {11, 1, nullptr, 78},
    {12, 1, nullptr, 78},
    {13, 1, nullptr, 78},
    {14, 1, R"~(   themselves anytime you want. You could even put one in your autoexec.bat   )~", 78},
    {15, 1, R"~(   to play whenever you turn your computer on. As you exit the program we'll  )~", 78},
    {16, 1, R"~(   give you some more information about obtaining the exciting registered     )~", 78},
    {17, 1, R"~(   version of TONARELLO, and also our product catalog.                        )~", 78},
};
// The beginning each free line must have: its three blanks, and on the first
// the words that end the sentence of the line before.
inline const char* const kWelcomeFreeStart[] = {"   Christmas carols", "   ", "   "};

inline const char kContinuePrompt[] =
    "   ........................PRESS ANY KEY TO CONTINUE..........................";
inline const char kOpeningCredit[] =
    "    Adaptation,Arrangement,Programming by Quennelsworth                       ";
inline const char kClosingCredit[] = "Adaptation,Arrangement,and Programming by Quennelsworth";
inline const char kPlayPrompt[] = "Play Me A Song !!!";

// Screen rows.
inline const std::vector<placed_text> kMenu = {
    {17, 1, R"~(             ON-SCREEN SHEET MUSIC.Enter the number of your selection.       )~", 77},
    {18, 1, R"~(             ENTER) PLAY A SONG    5) Little Town Of Bethlehem               )~", 77},
    {19, 1, R"~(             1) Silent Night       6) Angels We Have Heard On High           )~", 77},
    {20, 1, R"~(             2) The First Noel     7) It Came Upon A Midnight Clear          )~", 77},
    {21, 1, R"~(             3) Joy To The World   8) Hark The Herald Angels Sing            )~", 77},
    {22, 1, R"~(             4) Away In A Manger   9) Come All Ye Faithful                   )~", 77},
    {23, 1, R"~(                            Press [ESC] to exit                              )~", 77},
    {24, 1, R"~( SPECIAL NOTE: While playing a song the [ENTER] key turns off the sound and  )~", 77},
    {25, 1, R"~(               [ESC] brings you back to this menu.                           )~", 77},
};

// The scale chart and the sheets, in rows of the menu window (screen row 16 + row).
struct sheet {
  const char* name;
  const char* menu_key;
  std::vector<placed_text> lines;
};

inline const std::vector<sheet> kSheets = {
    {"ScaleChart", "\r", {
        {1, 25, R"~(KEYBOARD SCALE - KEYS AND NOTES)~", 31},
        {2, 1, R"~(    A]........(b)  Q]........(c)    Z]........(a#/bf)  1]........(c#/df))~", 72},
        {3, 1, R"~(    S]........(c)  W]........(d)    X]........(c#/df)  2]........(d#/ef))~", 72},
        {4, 1, R"~(    D]........(d)  E]........(e)    C]........(d#/ef)  5]........(f#/gf))~", 72},
        {5, 1, R"~(    F]........(e)  R]........(f)    M]........(f#/gf)  7]........(g#/af))~", 72},
        {6, 1, R"~(    J]........(f)  U]........(g)    ,]........(g#/af)  8]........(a#/bf))~", 72},
        {7, 1, R"~(    K]........(g)  I]........(a)    .]........(a#/bf)  []........(c#/df))~", 72},
        {8, 1, R"~(    l]........(a)  O]........(b) Note symbols: Whole=++  Half=+  Eighth=\ )~", 74},
        {9, 1, R"~(    ;]........(b)  P]........(c)        Sixteenth=\\  Quarter=(no symbol) )~", 74},
    }},
    {"Silent", "1", {
        {1, 30, R"~(SILENT NIGHT HOLY NIGHT)~", 23},
        {3, 1, R"~(        (J\)(K\\)(J\)(D)   (J\)(K\\)(J\)(D)   (Q)(Q\)(L)   (.)(.\)(J) )~", 70},
        {5, 1, R"~(        (K)(K\)(.\)(L\\)(K\)   (J)(K\\)(J\)(D) )~", 47},
        {7, 1, R"~(        (K)(K\)(.\)(L\\)(K\)   (J)(K\\)(J\)(D) )~", 47},
        {9, 1, R"~(        (Q)(Q\)(2)(Q\\)(L\)(.)(W)   (.\)(J\)(D\)(J\)(C\)(S\)(Z+))~", 64},
    }},
    {"Noel", "2", {
        {1, 33, R"~(THE FIRST NOEL)~", 14},
        {3, 1, R"~(        [ (M\)(F\)(D)   (F\)(M\)(K\)(L+)   (;\)(1\)(W)(1)(;)(L+) )~", 65},
        {5, 1, R"~(        (;\)(1)(W)(1)(;)(L)(;)(1)(W)(L)(K)(M+) ] <-REPEAT )~", 58},
        {7, 1, R"~(        CHORUS: (M\)(F\)(D)   (F\)(M\)(K\)(L+)   (W\)(1\)(;+)   (;)(L+)(L) )~", 75},
        {9, 1, R"~(                (W)(1)(;)(L)(;)(1)(W)(L)(K)(M))~", 46},
    }},
    {"Joy", "3", {
        {1, 30, R"~(JOY TO THE WORLD)~", 16},
        {3, 1, R"~(        (W)(1\)(;\\)(L)   (K)(M)(F)(D)   (L\)(;)(;\)(1)(1\)(W))~", 62},
        {5, 1, R"~(        [ (W\)(W\)(1\)(;\)(L\)(L\)(K\) ] <-REPEAT)~", 49},
        {7, 1, R"~(        (M\)(M\)(M\)(M\)(M\\)(K\\)(L)   (K\\)(M\)(F\)(F\)(F\)(F\\)(M\\)(K))~", 74},
        {9, 1, R"~(        (M\\)(F\\)(D\\)(W)(;\)   (L)(K\\)(M\)(K\)   (M)(F)(D+))~", 62},
    }},
    {"Away", "4", {
        {1, 30, R"~(AWAY IN A MANGER)~", 16},
        {3, 1, R"~(      (W)(W)(Q\)(;)(;)(L)   (K)(K)(M)(F)(D+)   (D)(D)(F\)(D)(D)(L))~", 66},
        {5, 1, R"~(      (M)(F)(D)(K)(;)   (W)(W)(Q\)(;)(;)(L)(K)(K)(M)(F)(D))~", 58},
        {7, 1, R"~(      (D)(Q)(;\)(L)(;)(L)   (K)(L)(F)(M)(K))~", 43},
    }},
    {"Bethlehem", "5", {
        {1, 30, R"~(O LITTLE TOWN OF BETHLEHEM)~", 26},
        {3, 1, R"~(      (;)(;)(;)(.)(;)(W)(Q)(F)   (L)(K)(M\)(K\)(L)(D)(;+))~", 57},
        {5, 1, R"~(      (;)(;)(;)(E)(W)(W)(Q)(F)   (L)(K)(M\)(K\)(;)(L)(K))~", 56},
        {7, 1, R"~(      (;)(;)(;)(L)(K)(M+)(M)   (M)(F)(M)(K)(L)(;+))~", 50},
        {9, 1, R"~(      (;)(;)(;)(.)(;)(W)(Q)(F)   (E)(W)(K)(;)(L\)(K))~", 52},
    }},
    {"Angels", "6", {
        {1, 20, R"~(ANGLES WE HAVE HEARD ON HIGH)~", 28},
        {3, 1, R"~(      [ (L)(L)(L)(Q)(Q)(.\)(L+)   (L)(K)(L)(Q)(L)(K)(J+) ] <-REPEAT)~", 67},
        {5, 1, R"~(      CHORUS: [ (Q+)(W)(Q)(.)(L)   (.+)(Q)(.)(L)(K))~", 51},
        {7, 1, R"~(      (L+)(.)(L)(K)(J)   (K)(S)(S+)   (J)(K)(L)(.)(L)(K) ] <-REPEAT)~", 67},
    }},
    {"Midnight", "7", {
        {1, 20, R"~(IT CAME UPON A MIDNIGHT CLEAR)~", 29},
        {3, 1, R"~(      (J\)(W\)(Q\)(Q\)(.\)(K\)(J)(K\)(J)   (J\)(K\)(L\)(.\)(.\)(Q\)(W\)(Q+))~", 75},
        {5, 1, R"~(      (J\)(W\)(L\)(Q\)(.\)(K\)(J)(K\)(J)   (J\)(K\)(K\)(L\)(K\)(J\)(.+))~", 71},
        {7, 1, R"~(      (W\)(W\)(D\)(D\)(F\)(M\)(K)(L\)(.)(W\)(Q\)(.\)(L\)(K\)(L\)(K\)(M\))~", 72},
        {9, 1, R"~(      (J\)(W)(L\)(Q\)(.\)(J)(K\)(J)   (J\)(K)(K\)(L\)(K\)(J)(.+))~", 64},
    }},
    {"Hark", "8", {
        {1, 1, R"~(                      (D)(K)(K)(M\)(K)(;)(;)(L)   (W)(W)(W)(Q\)(;)(L)(;+))~", 73},
        {3, 1, R"~(   HEARK              (D)(K)(K)(M\)(K)(;)(;)(L)   (W)(L)(L)(M\)(M)(F)(D))~", 72},
        {5, 1, R"~(   THE HERALD         (W)(W)(W)(K)(Q)(;)(;)(L)   (W)(W)(W)(K)(Q)(;)(;)(L))~", 73},
        {7, 1, R"~(   ANGLES SING        (E)(E)(E)(W)(Q)(;)(Q+)   (L)(;\)(Q\)(W)(K\)(K)(L)(;+))~", 75},
        {9, 1, R"~(                      (E)(E\)(E)(W)(Q)(;)(Q+)   (L)(;\)(Q\)(W)(K\)(K)(L)(K+))~", 76},
    }},
    {"Faithful", "9", {
        {1, 1, R"~(                         (,)(,)(C)(,)(.)(C)   (Q)(.)(Q)(1)(Q)(.))~", 64},
        {3, 1, R"~(    O COME               (,)(,)(K)(J)(K)(,)(.)(Q)(K)(J)(C\)(C++))~", 64},
        {5, 1, R"~(    ALL YE               (2)(1)(Q)(1)(Q)   (.)(Q)(,)(.)(K)(J)(C))~", 64},
        {7, 1, R"~(    FAITHFUL             (,)(,)(K)(,)(.)(,)(C)   (Q)(Q)(.)(Q)(1)(Q)(.))~", 70},
        {9, 1, R"~(                      (Q)(1)(Q)(.)(,)(K+)(,)(1)   (Q+)(.)(,)(,+))~", 64},
    }},
};

// Screen rows, green on red.
inline const std::vector<placed_text> kExitLines = {
    {3, 5, R"~(              We hope you've enjoyed playing with TONARELLO !!)~", 62},
    {5, 1, R"~(              The exciting registered version of TONARELLO features:)~", 68},
    {7, 1, R"~(       * Dazzling VGA graphics)~", 30},
    {8, 1, R"~(       * Twice as much on-screen sheet music. (Plus, as you order more)~", 70},
    {9, 1, R"~(         from our catalog, you'll be able to just add it on).)~", 61},
    {10, 1, R"~(       * A large selection of preprogrammed songs for your listening)~", 68},
    {11, 1, R"~(         enjoyment. You can play them all in order or play the ones you)~", 71},
    {12, 1, R"~(         want in any order. You can even make them repeat. Just like)~", 68},
    {13, 1, R"~(         your CD player!! You can also play them by themselves, without)~", 71},
    {14, 1, R"~(         TONARELLO. (Plus, as you order more from our catalog, you'll)~", 69},
    {15, 1, R"~(         be able to add those on too).)~", 38},
    {16, 1, R"~(       * No special equipment or hardware required!)~", 51},
    {18, 1, R"~(        ***The registered version of TONARELLO costs only $20 dollars!!***)~", 74},
    {20, 1, R"~(           We will send our complete product catalog with each order.)~", 69},
    {22, 1, R"~(        Send check or money order only, payable to:)~", 51},
};
// clang-format on

// The address block: rows 22 to 24 from column 53, 22 cells of red on green,
// a blank and then the vendor's details in the program's own wording.
inline constexpr int kAddressCol = 53;
inline constexpr int kAddressWidth = 22;

// --- Expected screens ------------------------------------------------------------

inline constexpr int kCols = 80;
inline constexpr int kRows = 25;
inline constexpr int kPlayRows = 15;
// Expected characters that stand for wording left to the program.
inline constexpr char kAnyChar = '\x01';
inline constexpr char kAnyVisible = '\x02';  // anything but a blank

struct want_cell {
  char ch = ' ';
  int fg = kStartup;
  int bg = kStartup;
};

struct expected_screen {
  std::array<std::array<want_cell, kCols>, kRows> at{};
  int cursor_col = 1;
  int cursor_row = 1;

  want_cell& cell(int col, int row) { return at[row - 1][col - 1]; }
  void fill(int top, int bottom, int fg, int bg) {
    for (int row = top; row <= bottom; ++row)
      for (int col = 1; col <= kCols; ++col) cell(col, row) = {' ', fg, bg};
  }
  void put(int col, int row, const std::string& text, int fg, int bg) {
    for (char ch : text) cell(col++, row) = {ch, fg, bg};
  }
  void put_any(int col, int row, int width, int fg, int bg) {
    put(col, row, std::string(width, kAnyChar), fg, bg);
  }
  // What a line end on the bottom row does to the whole screen.
  void scroll_up(int fg, int bg) {
    for (int row = 1; row < kRows; ++row) at[row - 1] = at[row];
    fill(kRows, kRows, fg, bg);
  }
};

inline expected_screen continue_prompt_screen(bool players) {
  expected_screen e;
  int free_line = 0;
  for (const placed_text& line : kWelcome) {
    if (line.text) {
      e.put(line.col, line.row, line.text, kGreen, kRed);
      continue;
    }
    const std::string start = kWelcomeFreeStart[free_line++];
    e.put(line.col, line.row, start, kGreen, kRed);
    const int rest_col = line.col + static_cast<int>(start.size());
    e.put_any(rest_col, line.row, line.width - static_cast<int>(start.size()), kGreen, kRed);
    if (start == "   ") e.cell(rest_col, line.row).ch = kAnyVisible;
  }
  int row = 18;
  if (players) e.put(1, row++, kOpeningCredit, kGreen, kRed);
  e.put(1, row, kContinuePrompt, kGreen, kRed);
  e.cursor_col = 1 + static_cast<int>(sizeof kContinuePrompt - 1);
  e.cursor_row = row;
  return e;
}

inline void put_menu_window(expected_screen& e) { e.fill(17, kRows, kRed, kGreen); }

// The menu; play_window_bg is the colour the play window was last cleared in.
inline expected_screen menu_screen(int play_window_bg) {
  expected_screen e;
  e.fill(1, kPlayRows, kGreen, play_window_bg);
  e.fill(16, 16, kGreen, kBlack);
  put_menu_window(e);
  for (const placed_text& line : kMenu) e.put(line.col, line.row, line.text, kRed, kGreen);
  e.cursor_col = 1 + kMenu.back().width;
  e.cursor_row = kRows;
  return e;
}

inline void put_sheet(expected_screen& e, const sheet& chosen) {
  put_menu_window(e);
  for (const placed_text& line : chosen.lines)
    e.put(line.col, 16 + line.row, line.text, kRed, kGreen);
}

// A sheet just drawn: play mode's first prompt over the play window as the
// last return to the menu left it.
inline expected_screen play_screen(const sheet& chosen, int play_window_bg) {
  expected_screen e;
  e.fill(1, kPlayRows, kGreen, play_window_bg);
  e.fill(16, 16, kGreen, kBlack);
  put_sheet(e, chosen);
  e.put(1, 1, kPlayPrompt, kLightBlue, kRed);
  e.cursor_col = 1 + static_cast<int>(sizeof kPlayPrompt - 1);
  e.cursor_row = 1;
  return e;
}

// The exit screen as the program leaves it: complete with the cursor on row
// 25 when no closing player ran; otherwise one row higher, under the player's
// credit line on row 24.
inline expected_screen exit_screen(bool players) {
  expected_screen e;
  e.fill(1, kRows, kGreen, kRed);
  for (const placed_text& line : kExitLines) e.put(line.col, line.row, line.text, kGreen, kRed);
  for (int row = 22; row <= 24; ++row) {
    e.put(kAddressCol, row, " ", kRed, kGreen);
    e.put_any(kAddressCol + 1, row, kAddressWidth - 1, kRed, kGreen);
    e.cell(kAddressCol + 1, row).ch = kAnyVisible;
  }
  if (players) {
    e.scroll_up(kGreen, kRed);
    e.put(1, 24, kClosingCredit, kGreen, kRed);
  }
  e.cursor_col = 1;
  e.cursor_row = kRows;
  return e;
}

inline const sheet& sheet_named(const std::string& name) {
  for (const sheet& s : kSheets)
    if (name == s.name) return s;
  throw std::invalid_argument("no sheet " + name);
}

}  // namespace menu_screens

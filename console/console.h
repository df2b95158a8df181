// The console, keyboard, speaker, wait and launch calls the three programs
// are written against. They keep the classic PC text-mode contract: an 80x25
// colour screen shared with child programs, one key code per getch, a square
// wave that sounds until nosound, and millisecond waits.
//
// This header is deliberately self-contained and includes nothing from the C
// library: `toupper` below is the console's own and would clash with the one
// <cctype> declares. Program sources include only this header.
#pragma once

// Text window and colours.
void clrscr();
void window(int left, int top, int right, int bottom);
void gotoxy(int column, int row);
void textcolor(int colour);
void textbackground(int colour);
// Writes formatted text at the cursor: LF one row down, CR to the window's
// left column, anything else in the current colours.
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Keyboard: one code 0-255 per call; keys without a character code give 0,
// then their PC extended code.
int getch();
// a-z become A-Z; every other code is returned unchanged. A source that also
// needs the C library (and so its toupper) defines CONSOLE_WITHOUT_TOUPPER.
#ifndef CONSOLE_WITHOUT_TOUPPER
int toupper(int code);
#endif

// Speaker and time.
void sound(unsigned freq_hz);
void nosound();
void delay(unsigned duration_ms);

// Runs a program found beside this one and waits for it. Only mode 0 (wait)
// exists. The arguments after the name end with a null pointer. Returns the
// child's exit code, or -1 when it cannot be started.
int spawnl(int mode, const char* name, ...) __attribute__((sentinel));

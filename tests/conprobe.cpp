// Drives the console layer for the end-to-end tests: each scenario is a
// short sequence of console calls, named by the first argument. Started
// without arguments (as spawnl starts its children), it plays the child part
// named by PROBE_CHILD.
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "console.h"

namespace {

void child_part() {
  const char* part = std::getenv("PROBE_CHILD");
  if (part && std::strcmp(part, "sleep") == 0) {
    delay(400);
    return;
  }
  if (part && std::strcmp(part, "long") == 0) {
    delay(20000);
    return;
  }
  if (part && std::strcmp(part, "killed") == 0) {
    // Dies with its tone on, as a player killed with SIGKILL does.
    sound(440);
    delay(100);
    raise(SIGKILL);
  }
  if (part && std::strcmp(part, "busy") == 0) {
    // Writes into the shared screen for a while, in real time.
    sound(123);
    for (int i = 0; i < 60; ++i) {
      cprintf("BUSY %d\n\r", i);
      delay(15);
    }
    nosound();
    return;
  }
  // Text in the child's own colours at the cursor its parent left.
  textcolor(14);
  cprintf("CHILD");
  textbackground(1);
  cprintf(" OWN\n\r");
}

void colours() {
  clrscr();
  textcolor(1);
  textbackground(4);
  cprintf("BLUE ON RED");
  textcolor(14);
  textbackground(12);  // shows red: only the low three bits count
  gotoxy(75, 3);
  cprintf("WRAPPED");  // 75-80 on row 3, then "D" at column 1 of row 4
  window(11, 10, 20, 12);
  textbackground(2);
  clrscr();
  cprintf("0123456789abcdefghij0123456789X");  // fills the window and scrolls it
  getch();
}

void parent() {
  clrscr();
  textcolor(2);
  textbackground(1);
  gotoxy(1, 5);
  cprintf("PARENT");
  spawnl(0, "conprobe.exe", nullptr);
  cprintf("AFTER");
  getch();
}

void keys() {
  clrscr();
  for (;;) {
    const int code = getch();
    cprintf("%d,", code);
    if (code == 'q') break;
  }
  getch();
}

void typeahead() {
  clrscr();
  cprintf("CHILD RUNNING");
  spawnl(0, "conprobe.exe", nullptr);
  gotoxy(1, 2);
  for (int i = 0; i < 3; ++i) cprintf("%d,", getch());
  getch();
}

// A terminating signal that comes before the wait for the child begins.
void early_signal() {
  clrscr();
  cprintf("SIGNALLED");
  raise(SIGTERM);
  spawnl(0, "conprobe.exe", nullptr);
  cprintf("NOT REACHED");
  getch();
}

void killed_child() {
  clrscr();
  spawnl(0, "conprobe.exe", nullptr);
  cprintf("AFTER");
  delay(500);
}

void key_then_child() {
  clrscr();
  cprintf("KEY?");
  getch();
  spawnl(0, "conprobe.exe", nullptr);
  gotoxy(1, 2);
  cprintf("AFTER");
  getch();
}

void wait_key() {
  clrscr();
  cprintf("WAITING");
  sound(440);
  getch();
}

// Four tones with rests between them, for a check of what reaches a sound
// server.
void scale() {
  const unsigned pitches_hz[] = {262, 330, 392, 523};
  for (unsigned hz : pitches_hz) {
    sound(hz);
    delay(150);
    nosound();
    delay(50);
  }
}

// Forty tones of 150 ms with 50 ms rests, each 3% above the one before:
// which of them a recording holds tells when it was heard.
void steps() {
  double hz = 300;
  for (int i = 0; i < 40; ++i) {
    sound(static_cast<unsigned>(hz));
    delay(150);
    nosound();
    delay(50);
    hz *= 1.03;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    child_part();
    return 0;
  }
  const char* scenario = argv[1];
  if (std::strcmp(scenario, "colours") == 0) colours();
  if (std::strcmp(scenario, "parent") == 0) parent();
  if (std::strcmp(scenario, "keys") == 0) keys();
  if (std::strcmp(scenario, "typeahead") == 0) typeahead();
  if (std::strcmp(scenario, "wait") == 0) wait_key();
  if (std::strcmp(scenario, "early-signal") == 0) early_signal();
  if (std::strcmp(scenario, "killed-child") == 0) killed_child();
  if (std::strcmp(scenario, "scale") == 0) scale();
  if (std::strcmp(scenario, "steps") == 0) steps();
  if (std::strcmp(scenario, "key-then-child") == 0) key_then_child();
  return 0;
}

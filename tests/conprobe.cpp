// Drives the console layer for the end-to-end tests: each scenario is a
// short sequence of console calls, named by the first argument. Started
// without arguments (as spawnl starts its children), it plays the child part
// named by PROBE_CHILD.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"

namespace {

// Where a held child tells the test that it has handed its segment back,
// and where the test lets it go.
const char* hold_folder = "";

void hold_at_exit() {
  // Registered before the console's own ending, so it runs after it: the
  // segment is handed back, and the parent has not taken it yet.
  char path[4096];
  std::snprintf(path, sizeof path, "%s/ready", hold_folder);
  close(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  std::snprintf(path, sizeof path, "%s/go", hold_folder);
  for (int i = 0; i < 10000 && access(path, F_OK) != 0; ++i) usleep(1000);
}

// As a library does: straight to the descriptor, past the program.
void say_on_stderr(const char* text) {
  ssize_t ignored = write(2, text, std::strlen(text));
  (void)ignored;
}

// PROBE_FLOOD_LINES numbered lines of 40 bytes, as a library that says far
// too much writes them: straight to the descriptor, a block at a time.
void* flood_stderr(void* /*unused*/ = nullptr) {
  const char* count = std::getenv("PROBE_FLOOD_LINES");
  const long lines = count ? std::atol(count) : 0;
  static char block[65536 + 64];
  size_t length = 0;
  for (long i = 1; i <= lines; ++i) {
    length += static_cast<size_t>(std::snprintf(block + length, sizeof block - length,
                                                "LINE %07ld says more than anyone read\n", i));
    if (length >= 65536 || i == lines) {
      say_on_stderr(block);
      length = 0;
    }
  }
  return nullptr;
}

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
  if (part && std::strcmp(part, "held") == 0) {
    // Draws, sounds, hands its segment back and is held at its very end
    // (PROBE_HOLD names the folder), so that a test can spoil the segment
    // before the parent takes it back.
    if (const char* folder = std::getenv("PROBE_HOLD")) hold_folder = folder;
    std::atexit(hold_at_exit);
    cprintf("CHILD");
    sound(330);
    delay(50);
    nosound();
    return;
  }
  if (part && std::strcmp(part, "tone") == 0) {
    // A tone of 3 s, unless the player is ended meanwhile.
    sound(440);
    delay(3000);
    nosound();
    return;
  }
  if (part && std::strcmp(part, "tone-killed") == 0) {
    // Killed with SIGKILL 300 ms into a tone of 3 s, by a process of its
    // own, as by a user's kill -9.
    sound(440);
    const pid_t player = getpid();
    if (fork() == 0) {
      usleep(300000);
      kill(player, SIGKILL);
      _exit(0);
    }
    delay(3000);
    nosound();
    return;
  }
  if (part && std::strcmp(part, "flood") == 0) {
    flood_stderr();
    return;
  }
  if (part && std::strcmp(part, "stderr") == 0) {
    // A library of the child says something on standard error.
    say_on_stderr("CHILD LIBRARY SAYS HELLO\n");
    return;
  }
  if (part && std::strcmp(part, "tune") == 0) {
    // Four seconds of a tune, as the one under the welcome panel plays.
    for (int i = 0; i < 16; ++i) {
      sound(i % 2 ? 392 : 330);
      delay(200);
      nosound();
      delay(50);
    }
    return;
  }
  if (part && std::strcmp(part, "high") == 0) {
    // The key chart's highest note, ended as it hands back.
    sound(554);
    delay(60);
    nosound();
    return;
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

// A child (PROBE_CHILD=held) whose hand-back a test may spoil before this
// program takes it back and goes on.
void hand_back() {
  clrscr();
  gotoxy(1, 3);
  cprintf("BEFORE ");
  sound(262);
  delay(50);
  spawnl(0, "conprobe.exe", nullptr);
  cprintf(" AFTER");
  sound(392);
  delay(50);
  nosound();
  delay(20);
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

// A library writes to standard error while the screen is the program's,
// and so does the child's; then the program's own line (a trace that
// cannot be written) at its end.
void library_says() {
  clrscr();
  cprintf("SCREEN");
  say_on_stderr("LIBRARY SAYS HELLO\n");
  sound(440);
  spawnl(0, "conprobe.exe", nullptr);
  nosound();
  getch();
}

// Standard error flooded while the screen is the program's, from where
// PROBE_FLOOD_FROM says: the program itself, a thread of its own while it
// waits for a key, or its child (PROBE_CHILD=flood). FLOODED shows once the
// flood is over, but for the thread's.
void flood() {
  clrscr();
  const char* from = std::getenv("PROBE_FLOOD_FROM");
  const char* where = from ? from : "";
  pthread_t thread;
  if (std::strcmp(where, "thread") == 0) {
    cprintf("WAITING");
    if (pthread_create(&thread, nullptr, flood_stderr, nullptr) == 0) pthread_detach(thread);
  } else {
    if (std::strcmp(where, "program") == 0) flood_stderr();
    if (std::strcmp(where, "player") == 0) spawnl(0, "conprobe.exe", nullptr);
    cprintf("FLOODED");
  }
  getch();
}

// The lowest, a middle and the highest note of the key chart, each long
// enough to measure its spectrum.
void chart() {
  const unsigned pitches_hz[] = {116, 261, 554};
  for (unsigned hz : pitches_hz) {
    sound(hz);
    delay(600);
    nosound();
    delay(100);
  }
}

// A tone, a child's (PROBE_CHILD=high) that ends as it hands back, and a
// tone at once after: the recording is joined twice while it sounds.
void joined() {
  sound(116);
  delay(60);
  spawnl(0, "conprobe.exe", nullptr);
  sound(261);
  delay(60);
  nosound();
  delay(100);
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
  if (std::strcmp(scenario, "hand-back") == 0) hand_back();
  if (std::strcmp(scenario, "scale") == 0) scale();
  if (std::strcmp(scenario, "steps") == 0) steps();
  if (std::strcmp(scenario, "chart") == 0) chart();
  if (std::strcmp(scenario, "joined") == 0) joined();
  if (std::strcmp(scenario, "key-then-child") == 0) key_then_child();
  if (std::strcmp(scenario, "library-says") == 0) library_says();
  if (std::strcmp(scenario, "flood") == 0) flood();
  return 0;
}

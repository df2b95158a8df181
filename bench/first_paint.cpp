// The floor under the menu program's first paint: a program that writes the
// welcome panel's first words and ends. Built twice, plain and linked to
// SDL2 like the console programs, so that the bench can tell the cost of
// starting a process from the cost of loading the audio library and all it
// depends on.
#include <unistd.h>

#ifdef WITH_SDL
#include <SDL.h>
#endif

int main() {
#ifdef WITH_SDL
  // Only so that the library is needed; nothing is initialised.
  SDL_version version;
  SDL_GetVersion(&version);
#endif
  static const char text[] = "\x1b[H\x1b[2JTHANK YOU";
  ssize_t ignored = write(1, text, sizeof text - 1);
  (void)ignored;
  // Stays up like the menu program would, until the bench ends it.
  pause();
  return 0;
}

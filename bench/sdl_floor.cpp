// The floor under a tune's CPU share: an SDL audio device opened the way the
// console opens it (48 kHz, 16-bit mono, the given buffer size) whose
// callback only writes silence, left running for the given time. What this
// costs is SDL's audio thread waking up once per buffer, whatever the
// callback does.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void silence(void* /*userdata*/, Uint8* stream, int length_bytes) {
  std::memset(stream, 0, static_cast<size_t>(length_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sdl_floor FRAMES SECONDS\n");
    return 2;
  }
  const int frames = std::atoi(argv[1]);
  const int seconds = std::atoi(argv[2]);
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 1;
  SDL_AudioSpec want = {};
  SDL_AudioSpec have = {};
  want.freq = 48000;
  want.format = AUDIO_S16SYS;
  want.channels = 1;
  want.samples = static_cast<Uint16>(frames);
  want.callback = silence;
  const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (id == 0) return 1;
  SDL_PauseAudioDevice(id, 0);
  SDL_Delay(static_cast<Uint32>(seconds) * 1000);
  SDL_CloseAudioDevice(id);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return 0;
}

// The Linux PC speaker, through the pcspkr driver's input device: a tone is
// one EV_SND/SND_TONE event in whole hertz, 0 silences it.
#pragma once

#include <cstdint>

namespace tonarello {

// Plain data, the PC speaker's part of the segment shared with a child,
// which sounds the same device.
struct pcspkr_state {
  int32_t fd = -1;  // the device, open for writing; -1: none
};
// Whether a state another process wrote names a character device.
bool pcspkr_state_valid(const pcspkr_state& p);

// Uses fd (already open for writing) from now on; -1 for none.
void pcspkr_use(int fd);
// Sounds freq_hz, in the whole hertz the driver takes, or silences with 0. Async-signal-safe (one
// write), so a crash handler can silence the hardware, which would otherwise go on sounding after
// the process.
void pcspkr_tone(unsigned freq_hz);

}  // namespace tonarello

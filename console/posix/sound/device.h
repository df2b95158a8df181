// The audio device, an output (TONARELLO_AUDIO=auto, the default; its row is
// in device.cpp): the top program's device, owned by one thread of its own
// (native/audio_device.h), which loads a sound module (modules/audio_module.h),
// opens and closes the device and lets the last sound play out. The device
// plays the changes queued in the shared segment (native/device_state.h) by
// this program and by any child it starts, each at its score time. What the
// end of a run tells of it is all that is asked of it from outside.
#pragma once

#include <string>

namespace tonarello {

// Where the audio modules are looked for: beside the programs, where the
// build and the installation both put them; empty when where this program
// lives cannot be told.
std::string audio_module_folder();

// True when this program's device opened and, at the run's end, had never
// played what was to sound on it (a stream nothing linked to a sink):
// nothing of the run was heard.
bool audio_never_played();

}  // namespace tonarello

// The terminal edition's speaker outputs (speaker_out.h's sinks): the Linux
// PC speaker, the WAV recording and the top program's audio device, and
// which of them a program has.
#pragma once

#include <memory>

#include "audio.h"
#include "clock.h"
#include "pcspkr.h"
#include "recorder.h"
#include "settings.h"
#include "speaker_out.h"

namespace tonarello {

// The PC speaker sounds each change as it is made.
std::unique_ptr<speaker_sink> make_pcspkr_sink();
// The recording (started with record_begin); a child carries on the same
// timeline, and the program that started it completes the file
// (completes_file).
std::unique_ptr<speaker_sink> make_recorder_sink(recording_state& recording, bool completes_file);
// The top program's audio device (started with audio_start), fed through
// the shared mapping's queue from this program and from its children; only
// the program that owns the device (owns_device) opens, closes and waits
// for it. The speaker's state tells whether anything sounds, the clock
// where score time begins on the monotonic clock.
std::unique_ptr<speaker_sink> make_device_sink(device_state& device, const speaker_state& speaker,
                                               const clock_state& clock, bool owns_device);

// What a program's speaker is made from.
struct speaker_parts {
  speaker_state& speaker;
  recording_state& recording;
  pcspkr_state& pcspkr;
  const clock_state& clock;
  // In the shared mapping (a child's live segment), where the device's
  // queue lives.
  device_state& device;
};

// The outputs a program has: a program started by no TONARELLO parent
// makes them from its settings, a child takes those its parent's segment
// names.
struct speaker_setup {
  bool started_by_parent = false;
  audio_choice choice = audio_choice::none;
  int wav_fd = -1;
  int pcspkr_fd = -1;
  bool virtual_clock = false;
  float amplitude = 0;
};
std::unique_ptr<speaker_out> start_speaker(const speaker_parts& parts, const speaker_setup& setup);

// Silences what would go on sounding after the process (the PC speaker; an
// audio device goes with the process). Async-signal-safe.
void speaker_silence_now();

}  // namespace tonarello

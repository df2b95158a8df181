/*
 * Turns environment values into one settings value, built in a local copy that reaches the caller
 * only once all of them have been accepted, so a refused value leaves out as it was.
 */
#include "settings.h"

#include <cstring>

#include "outputs.h"

namespace tonarello {

bool read_settings(settings& out, std::string& error, environment env) {
  settings cfg;
  cfg.audio = output_named(env("TONARELLO_AUDIO"), cfg.audio_path, error);
  if (!cfg.audio) return false;
  if (const char* clock = env("TONARELLO_CLOCK"); clock && *clock) {
    const std::string value = clock;
    if (value == "virtual") {
      cfg.virtual_clock = true;
    } else if (value != "real") {
      error = "TONARELLO_CLOCK must be real or virtual, not \"" + value + "\"";
      return false;
    }
  }
  // The model's name is looked up only for a non-empty value, so unset and empty both keep the
  // default.
  if (const char* speaker = env("TONARELLO_SPEAKER");
      speaker && *speaker && !speaker_model_named(speaker, cfg.speaker)) {
    error = std::string("TONARELLO_SPEAKER must be ideal or cone, not \"") + speaker + "\"";
    return false;
  }
  if (const char* trace = env("TONARELLO_TRACE"); trace && *trace) cfg.trace_path = trace;
  if (const char* midi = env("TONARELLO_MIDI"); midi && *midi) {
    // Only the exact word off stops MIDI; OFF would be kept as a source's name to look for.
    cfg.midi = std::strcmp(midi, "off") != 0;
    if (cfg.midi) cfg.midi_name = midi;
  }
  if (const char* colorterm = env("COLORTERM"))
    cfg.truecolor =
        std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0;
  out = cfg;
  return true;
}

}  // namespace tonarello

/*
 * Gathers the environment's settings in a local record and stops at the first value it does not
 * understand. The record is handed over only at the end, so a refusal sets error and leaves out as
 * it was.
 */
#include "settings.h"

#include <cstdlib>
#include <cstring>

namespace tonarello {

bool read_win_settings(win_settings& out, std::string& error) {
  win_settings cfg;
  if (const char* audio = std::getenv("TONARELLO_AUDIO"); audio && *audio) {
    const std::string value = audio;
    if (value == "null") {
      cfg.audio = win_audio::null;
    } else if (value == "none") {
      // A bare "wav:" has size 4 and falls through to the refusal; "wav:a.wav" gives the path
      // "a.wav".
      cfg.audio = win_audio::none;
    } else if (value.compare(0, 4, "wav:") == 0 && value.size() > 4) {
      cfg.audio = win_audio::wav;
      cfg.audio_path = value.substr(4);
    } else if (value != "auto") {
      error = "TONARELLO_AUDIO must be auto, none, null or wav:FILE, not \"" + value + "\"";
      return false;
    }
  }
  if (const char* clock = std::getenv("TONARELLO_CLOCK"); clock && *clock) {
    const std::string value = clock;
    if (value == "virtual") {
      cfg.virtual_clock = true;
    } else if (value != "real") {
      error = "TONARELLO_CLOCK must be real or virtual, not \"" + value + "\"";
      return false;
    }
  }
  // Unset or empty ends the test before the name is looked up, so the default stands.
  if (const char* speaker = std::getenv("TONARELLO_SPEAKER");
      speaker && *speaker && !speaker_model_named(speaker, cfg.speaker)) {
    error = std::string("TONARELLO_SPEAKER must be ideal or cone, not \"") + speaker + "\"";
    return false;
  }
  if (const char* trace = std::getenv("TONARELLO_TRACE"); trace && *trace) cfg.trace_path = trace;
  // Unlike the variables above, an unknown value here is no error.
  if (const char* colorterm = std::getenv("COLORTERM"))
    cfg.truecolor =
        std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0;
  out = cfg;
  return true;
}

}  // namespace tonarello

// The programs' sound as a real sound server receives it, beside reference
// clients in the same run.
#pragma once

#include <string>

namespace bench {

enum class sink_server { pulseaudio, pipewire };

// What of the sink part runs (the tunes, play mode, or both), through which
// server, and with which of the sound library's drivers (empty: its own
// choice).
struct sink_parts {
  bool tunes = true;
  bool keys = true;
  sink_server server = sink_server::pulseaudio;
  std::string sdl_driver;
  // The programs are shown no PipeWire socket (--pulse-only): under PipeWire
  // they then write to its PulseAudio service.
  bool pulse_only = false;
  // Play mode's program is copied without the PipeWire module
  // (--without-pipewire-module): what it takes then where PipeWire runs.
  bool without_pipewire_module = false;
  // No busy loops beside the measurement (--idle).
  bool idle = false;
  // Play mode's note keys (--keys=N; 0: 200, or 60 with --quick).
  int key_count = 0;
  // The latency the pacat reference asks for (--ref-latency-ms=N).
  int ref_latency_ms = 10;
  // The latency the recorders ask for (--recorder-ms=N; 0: the server's
  // own default, 5 ms under PulseAudio, 40 ms under PipeWire).
  int recorder_ms = 0;
  // Bursts of three keys after the device was let go (--bursts=N).
  int bursts = 3;
};

// bin: the programs' directory; module_rel: their audio module's directory
// relative to it. quick: the closing tune and 60 keys only.
void part_sink(const std::string& bin, const std::string& module_rel, bool quick,
               const sink_parts& parts);

}  // namespace bench

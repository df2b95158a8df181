// The MIDI keyboards of a PipeWire graph, read in a module loaded at run
// time from beside the program, as the audio modules are (its row is in
// audio_modules, audio_module.h, which the build, the package and its
// test read): the program starts, and its terminal plays, where PipeWire's
// client library is not installed. This is the module's whole interface;
// midi_keyboard (midi_input.h) is its only caller.
//
// The module's thread writes each MIDI message as it arrives into a pipe
// the program's one wait watches, as midi_records stamped with their
// arrival; the program reads them as one more source of keys.
#pragma once

#include <cstdint>

namespace tonarello {

constexpr uint32_t midi_module_version = 1;

// Up to seven bytes of MIDI, as they came in one message, and when they
// came (monotonic). A longer message comes in records one after another,
// under one stamp: the bytes are one stream, as on a MIDI cable.
struct midi_record {
  int64_t at_ns;
  uint8_t count;
  uint8_t bytes[7];
};
static_assert(sizeof(midi_record) == 16, "a record is 16 bytes, written whole into a pipe");

struct midi_module_api {
  uint32_t version;
  // Connects to this user's PipeWire server and makes a MIDI input port of
  // the program's own, to which a thread of the module links every MIDI
  // source port of the graph whose name ("node:port", as pw-link lists
  // it, or its alias) holds name_part, in any case (empty: every one),
  // those there now and those
  // that appear later; the messages that come in are written into fd, a
  // pipe's writing end left non-blocking (what does not fit is dropped).
  // False where no server took the connection: nothing runs.
  bool (*start)(int fd, const char* name_part);
  // Whether a source port whose name holds name_part was seen since start.
  bool (*source_seen)();
  // Ends the thread and the connection: the port and its links go.
  void (*stop)();
};

}  // namespace tonarello

// The one symbol the module exports.
extern "C" const tonarello::midi_module_api* tonarello_midi_module();

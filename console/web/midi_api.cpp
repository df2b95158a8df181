// The MIDI parser and note mapping of the core, as the page reads a MIDI
// input: a module of its own with no imports, one instance for each input
// (each its own running status), fed the bytes of the input's messages.
#include "midi_keys.h"

namespace {

tonarello::midi_parser parser;

}  // namespace

extern "C" {

// The key code of the note-on this byte completes, or -1.
__attribute__((export_name("midi_feed"))) int midi_feed(int byte) {
  return parser.feed(static_cast<unsigned char>(byte));
}
}

// A MIDI keyboard as one more source of keys beside the terminal (input.h):
// the MIDI module (sound/modules/midi_module.h) writes the messages of the
// PipeWire graph's MIDI sources into a pipe, stamped with their arrival;
// they are read here, and each note-on is the chart's note key of its
// pitch (core/midi_keys.h), in order with typed keys. Only the menu
// program reads it, which reads keys. Where no PipeWire server runs, the
// module is not there or its server goes away, there is no MIDI, and the
// terminal's keys play as ever.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "input.h"
#include "midi_keys.h"
#include "sound/modules/midi_module.h"

namespace tonarello {

// The records of a pipe (or any descriptor) read as keys: a record may come
// in parts, and the bytes of all records are one MIDI stream.
class midi_records : public key_source {
 public:
  // Reads fd, which stays the caller's.
  explicit midi_records(int fd) : fd_(fd) {}

  int fd() const override { return fd_; }
  // Each note-on's key, as arrived at its record's stamp (at_ns, when the
  // wait saw it, is later by as long as the wait took to wake).
  bool read(short revents, key_reader& keys, int64_t at_ns) override;

 private:
  int fd_;
  midi_parser parser_;
  // The start of a record whose rest has not come yet.
  unsigned char part_[sizeof(midi_record)] = {};
  size_t part_size_ = 0;
};

// The MIDI module running, with its pipe and what reads it.
class midi_keyboard {
 public:
  ~midi_keyboard();
  midi_keyboard(const midi_keyboard&) = delete;
  midi_keyboard& operator=(const midi_keyboard&) = delete;

  // For the setting's word (settings::midi_name): where a PipeWire server
  // runs and the module is in folder, a MIDI input of the program's own,
  // linked to every source whose name holds name (empty: all); null where
  // there is none.
  static std::unique_ptr<midi_keyboard> open(const std::string& folder, const std::string& name);

  key_source& source() { return records_; }
  // Ends the reading; what it saw is kept.
  void stop();
  // The user asked for a source by name and none came, up to the stop.
  bool named_source_missing();

 private:
  midi_keyboard(const midi_module_api* api, int read_fd, int write_fd, bool named);
  const midi_module_api* api_;
  int read_fd_;
  int write_fd_;
  bool named_;
  bool running_ = true;
  bool seen_ = false;
  midi_records records_;
};

}  // namespace tonarello

/*
 * Turns the records of the MIDI module's pipe into note keys, and holds the module's run from
 * start to stop. Opening loads the module, checks its version and hands it the write end; reading
 * takes records from the other end and feeds their bytes to one parser, whose state lasts between
 * calls. The destructor stops the module before it closes the read end, so the module never writes
 * to a pipe without a reader.
 */
#include "midi_input.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "module_loader.h"
#include "sound/modules/audio_module.h"

namespace tonarello {

bool midi_records::read(short revents, key_reader& keys, int64_t /*at_ns*/) {
  if (!(revents & POLLIN)) return false;
  unsigned char buf[64 * sizeof(midi_record)];
  // The kept part is shorter than one record, so there is room to read at least 63 more, and a
  // zero result means the pipe's end.
  std::memcpy(buf, part_, part_size_);
  const ssize_t n = ::read(fd_, buf + part_size_, sizeof buf - part_size_);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  const size_t size = part_size_ + static_cast<size_t>(n);
  size_t at = 0;
  for (; at + sizeof(midi_record) <= size; at += sizeof(midi_record)) {
    midi_record record;
    std::memcpy(&record, buf + at, sizeof record);
    const size_t count = record.count < sizeof record.bytes ? record.count : sizeof record.bytes;
    for (size_t i = 0; i < count; ++i) {
      const int code = parser_.feed(record.bytes[i]);
      if (code != no_key) keys.push(code, record.at_ns);
    }
  }
  // Were a record 16 bytes, 40 bytes would give two keys' worth and keep 8 for the next call.
  part_size_ = size - at;
  std::memcpy(part_, buf + at, part_size_);
  return true;
}

std::unique_ptr<midi_keyboard> midi_keyboard::open(const std::string& folder,
                                                   const std::string& name) {
  if (folder.empty() || !pipewire_running()) return nullptr;
  const std::string path = folder + "/" + audio_module_file(audio_module_kind::midi);
  // Loaded for the whole run: its thread may still be ending at exit.
  void* handle = open_checked_library(path);
  if (!handle) return nullptr;
  using entry_fn = const midi_module_api* (*)();
  auto entry = reinterpret_cast<entry_fn>(dlsym(handle, "tonarello_midi_module"));
  const midi_module_api* api = entry ? entry() : nullptr;
  if (!api || api->version != midi_module_version) return nullptr;
  int fds[2];
  // Non-blocking at both ends: an empty pipe gives EAGAIN here, and a full one cannot hold up the
  // writer.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  if (!api->start(fds[1], name.c_str())) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  return std::unique_ptr<midi_keyboard>(new midi_keyboard(api, fds[0], fds[1], !name.empty()));
}

midi_keyboard::midi_keyboard(const midi_module_api* api, int read_fd, int write_fd, bool named)
    : api_(api), read_fd_(read_fd), write_fd_(write_fd), named_(named), records_(read_fd) {}

midi_keyboard::~midi_keyboard() {
  stop();
  close(read_fd_);
}

void midi_keyboard::stop() {
  // A second call, as from the destructor after an explicit stop, must not close the descriptor
  // twice.
  if (!running_) return;
  seen_ = api_->source_seen();
  api_->stop();
  running_ = false;
  // Once the module's thread has ended: nothing writes into the pipe now.
  close(write_fd_);
}

bool midi_keyboard::named_source_missing() {
  // After the stop the answer kept there stands, and the module is not asked again.
  if (running_) seen_ = api_->source_seen();
  return named_ && !seen_;
}

}  // namespace tonarello

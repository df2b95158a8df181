#include "pcspkr.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "output.h"

namespace tonarello {
namespace {

// The Linux PC speaker's input device.
constexpr const char* pcspkr_device = "/dev/input/by-path/platform-pcspkr-event-spkr";

int device_fd = -1;

// The PC speaker sounds each change as it is made.
class pcspkr_sink : public speaker_sink {
 public:
  void change(int64_t /*at_ns*/, uint32_t divisor, unsigned freq_hz, bool /*keyed*/) override {
    // The kernel takes whole hertz and works out its own divisor.
    pcspkr_tone(divisor ? freq_hz : 0);
  }
  void hush(int64_t /*at_ns*/) override { pcspkr_tone(0); }
};

bool open_pcspkr(int& fd, std::string& why) {
  fd = open(pcspkr_device, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) return true;
  why = std::string("cannot use the PC speaker ") + pcspkr_device + ": " + std::strerror(errno) +
        (errno == ENOENT ? " (no pcspkr driver: try modprobe pcspkr)" : "");
  return false;
}

}  // namespace

// A child sounds the device its parent opened, which the segment names.
extern const output pcspkr_output = {
    "pcspkr",
    false,
    false,
    open_pcspkr,
    [](const output_parts& parts, const output_setup& setup) { parts.pcspkr.fd = setup.fd; },
    [](const output_parts& parts, bool, bool) -> std::unique_ptr<speaker_sink> {
      pcspkr_use(parts.pcspkr.fd);
      if (parts.pcspkr.fd < 0) return nullptr;
      return std::make_unique<pcspkr_sink>();
    },
    [](const output_parts& parts) { return static_cast<int>(parts.pcspkr.fd); },
    [] { pcspkr_tone(0); },
};

bool pcspkr_state_valid(const pcspkr_state& p) {
  if (p.fd == -1) return true;
  struct stat st;
  return p.fd >= 3 && fstat(p.fd, &st) == 0 && S_ISCHR(st.st_mode);
}

void pcspkr_use(int fd) { device_fd = fd; }

void pcspkr_tone(unsigned freq_hz) {
  if (device_fd < 0) return;
  struct input_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = EV_SND;
  ev.code = SND_TONE;
  // The kernel takes whole hertz and works out its own divisor.
  ev.value = static_cast<int>(freq_hz);
  ssize_t ignored = write(device_fd, &ev, sizeof ev);
  (void)ignored;
}

}  // namespace tonarello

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

// The driver's timer clock: it sounds hertz h at divisor 1193182 / h.
constexpr unsigned driver_clock_hz = 1193182;

int device_fd = -1;

// The whole hertz the driver is given for timer divisor `divisor` (0:
// silence): the one nearest the middle of the hertz it turns into that
// divisor, so one of them wherever there is one, else the nearest divisor
// it can make.
unsigned driver_hz(uint32_t divisor) {
  if (divisor == 0) return 0;
  // driver_clock_hz / (divisor + 1/2), rounded.
  return (4 * driver_clock_hz + 2 * divisor + 1) / (2 * (2 * divisor + 1));
}

// The PC speaker sounds each change as it is made.
class pcspkr_sink : public speaker_sink {
 public:
  void change(int64_t /*at_ns*/, uint32_t divisor, bool /*keyed*/) override {
    pcspkr_tone(driver_hz(divisor));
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

// A child sounds the device its parent opened, which its part names; the
// descriptor stays the one the top program opened.
extern const output pcspkr_output = {
    "pcspkr",
    false,
    nullptr,
    false,
    open_pcspkr,
    [](const output_parts& parts, const output_setup& setup) {
      parts.of<pcspkr_state>(pcspkr_output).fd = setup.fd;
    },
    [](const output_parts& parts, bool, bool) -> std::unique_ptr<speaker_sink> {
      const int fd = parts.of<pcspkr_state>(pcspkr_output).fd;
      pcspkr_use(fd);
      if (fd < 0) return nullptr;
      return std::make_unique<pcspkr_sink>();
    },
    [](const output_parts& parts) {
      return static_cast<int>(parts.of<pcspkr_state>(pcspkr_output).fd);
    },
    [] { pcspkr_tone(0); },
    {sizeof(pcspkr_state), alignof(pcspkr_state), false, make_part<pcspkr_state>,
     [](const void* p) { return pcspkr_state_valid(*static_cast<const pcspkr_state*>(p)); },
     [](const void* own, const void* back) {
       return static_cast<const pcspkr_state*>(back)->fd ==
              static_cast<const pcspkr_state*>(own)->fd;
     },
     nullptr, nullptr},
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

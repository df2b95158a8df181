#include "pcspkr.h"

#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tonarello {
namespace {
int device_fd = -1;
}  // namespace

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

#include "device.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock.h"
#include "launch.h"
#include "modules/audio_module.h"
#include "output.h"

namespace tonarello {
namespace {

// Everything the audio thread and the program share, under one lock.
struct control {
  std::mutex lock;
  std::condition_variable changed;
  device_state* device = nullptr;
  float amplitude = 0;
  speaker_model speaker = speaker_model::ideal;
  // PULSE_LATENCY_MSEC was not set by the user: the device sets it.
  bool own_server_buffer = false;
  // What the program asks for.
  bool want_open = true;
  audio_mode want_mode = audio_mode::tune;
  bool want_reopen = false;
  bool stop = false;
  int stop_wait_ms = 0;
  // What the thread has done.
  bool running = false;
  // A module is looking for a device (in its open).
  bool opening = false;
  bool open = false;
  audio_mode open_mode = audio_mode::tune;
  bool ever_opened = false;
  // When a device first opened in this run.
  int64_t first_opened_ns = 0;
  // A device of the module played (audio_module_api::heard), as of the
  // last opening or the end.
  bool heard = false;
  bool none_found = false;
  // Something was to sound (a tone was asked for).
  bool sounded = false;
  // Some of what was to be heard was not: the device stopped playing.
  bool lost = false;
  bool done = false;
  // The module in use, told of each change queued (audio_changed).
  std::atomic<const audio_module_api*> module{nullptr};
};

control* the_control = nullptr;

std::string module_path(const char* name) { return audio_module_folder() + "/" + name; }

// Whether an ELF file's bytes hold everything its program headers say the
// loader maps: the loader maps the file rather than reading it, and touching
// a page of a segment beyond the end of a truncated file faults (SIGBUS).
bool elf_image_whole(const std::vector<unsigned char>& image) {
  ElfW(Ehdr) header;
  if (image.size() < sizeof header) return false;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_type != ET_DYN ||
      header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0)
    return false;
  const uint64_t size = image.size();
  if (header.e_phoff > size ||
      uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)) > size - header.e_phoff)
    return false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_LOAD && segment.p_type != PT_DYNAMIC) continue;
    if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) return false;
  }
  return true;
}

// A private copy of the module file in memory, checked whole, which nothing
// can shorten while it is mapped (the copy is sealed); -1 when the file
// cannot be read or is not a whole library.
int checked_copy(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // A module is a few hundred kilobytes; anything far larger is not one.
  constexpr off_t largest = 64 << 20;
  struct stat st = {};
  std::vector<unsigned char> image;
  bool read_whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= largest;
  if (read_whole) {
    image.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < image.size()) {
      const ssize_t n = read(fd, image.data() + done, image.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Shortened while it was read: what was read is what is checked.
    image.resize(done);
  }
  close(fd);
  if (!read_whole || !elf_image_whole(image)) return -1;
  const int copy = memfd_create("tonarello-audio-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return -1;
  size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = write(copy, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != image.size() ||
      fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(copy);
    return -1;
  }
  return copy;
}

// Loads the module from a checked private copy, so that a file truncated
// before or while it is loaded is a module that is not there, never a fault.
const audio_module_api* load_module(const std::string& path) {
  const int copy = checked_copy(path);
  if (copy < 0) return nullptr;
  const std::string copy_path = "/proc/self/fd/" + std::to_string(copy);
  const bool by_copy = access(copy_path.c_str(), F_OK) == 0;
  // Without /proc the copy has no name to load it by: the file itself, as it
  // was checked a moment ago.
  void* handle = dlopen(by_copy ? copy_path.c_str() : path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle || !by_copy) close(copy);
  if (!handle) return nullptr;
  // The copy stays open as long as the module stays loaded (for the whole
  // run): the loader knows a library by the name it was opened by, and would
  // take another copy under the same descriptor's name for this one.
  using entry_fn = const audio_module_api* (*)();
  auto entry = reinterpret_cast<entry_fn>(dlsym(handle, "tonarello_audio_module"));
  const audio_module_api* api = entry ? entry() : nullptr;
  return api && api->version == audio_module_version ? api : nullptr;
}

// How long a device may take from its first opening to play: a sound
// server that has only just made a stream may take that long to start it.
constexpr int64_t audio_start_ns = 1000000000;

// Waits (at most max_ms, in short steps that end with it) for what is
// queued to be rendered, and then heard: the device still holds what it was
// last given, and closing it drops that. A sound server may hold more than
// the estimate of what is heard allows for: two callbacks more. A device
// that has played nothing since it first opened (opened_ns), once it has
// had its time to start, plays nothing (nothing links its stream to a
// sink): it is waited for no longer than the score and that margin.
void wait_played_out(const audio_module_api* api, const device_state* device, audio_mode mode,
                     int max_ms, int64_t opened_ns) {
  const uint32_t frames = mode == audio_mode::tune ? audio_tune_frames : audio_keys_frames;
  const int64_t margin_ns = int64_t{2} * frames * 1000000000 / 48000 + 5000000;
  auto heard = [&] {
    const int64_t now_ns = monotonic_ns();
    if (!api->heard() && now_ns - opened_ns > audio_start_ns)
      return now_ns > device->last_change_ns + margin_ns;
    return api->played_out() &&
           now_ns - device->heard_lag_ns.load() > device->last_change_ns + margin_ns;
  };
  for (int waited = 0; waited < max_ms && !heard(); waited += 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Audio programs ask for real-time scheduling so that a busy machine does
// not starve the device. Asked for by this thread before it starts the
// sound library, whose threads (its device thread and the sound server
// client's) inherit it. Where the system does not grant it (no
// RLIMIT_RTPRIO, not privileged) the thread stays as it was.
void ask_for_priority() {
  int policy = 0;
  sched_param param = {};
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 &&
      (policy == SCHED_FIFO || policy == SCHED_RR))
    return;
  rlimit limit = {};
  int priority = 10;
  if (geteuid() != 0) {
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<int>(limit.rlim_cur) < priority)
      priority = static_cast<int>(limit.rlim_cur);
  }
  param.sched_priority = priority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void run(control* c, std::vector<std::string> paths) {
  ask_for_priority();
  // The first module that loads; the next ones are tried while none has
  // opened a device.
  size_t next = 0;
  const audio_module_api* api = nullptr;
  while (!api && next < paths.size()) api = load_module(paths[next++]);
  c->module.store(api);
  std::unique_lock<std::mutex> hold(c->lock);
  if (!api) {
    // No way to sound: the programs go on silently, and nothing fills the
    // queue any more.
    c->device->queue_consumer.store(0, std::memory_order_release);
    c->none_found = true;
  }
  while (api) {
    c->changed.wait(
        hold, [&] { return c->stop || c->want_open != c->open || (c->open && c->want_reopen); });
    if (c->stop) break;
    if (c->open && (!c->want_open || c->want_reopen)) {
      const bool reopen = c->want_reopen;
      c->want_reopen = false;
      hold.unlock();
      wait_played_out(api, c->device, c->open_mode, 1000, c->first_opened_ns);
      api->close(!reopen);
      hold.lock();
      c->open = false;
      if (!reopen) continue;
    }
    if (c->want_open && !c->open) {
      const audio_mode mode = c->want_mode;
      c->opening = true;
      // As of now, should the run end while this opening goes on.
      c->heard = c->heard || api->heard();
      hold.unlock();
      const bool tune = mode == audio_mode::tune;
      const audio_open_result result =
          api->open(c->device, c->amplitude, c->speaker, !tune, c->own_server_buffer);
      const bool opened = result == audio_open_result::opened;
      hold.lock();
      c->opening = false;
      if (!opened) {
        if (!c->ever_opened) {
          // This module found no device (PulseAudio's: no server answered).
          // What it took while looking (the sound library's error text, kept
          // per thread) is given back, and the next module looks further.
          hold.unlock();
          api->quit();
          api = nullptr;
          // A server that took the connection and never answered is where
          // the next module's ways would lead too.
          if (result == audio_open_result::no_answer) next = paths.size();
          while (!api && next < paths.size()) api = load_module(paths[next++]);
          c->module.store(api);
          hold.lock();
          if (api) continue;
          // Nothing will be opened: the programs go on silently.
          c->device->queue_consumer.store(0, std::memory_order_release);
          c->none_found = true;
          break;
        }
        // It went away after it had worked: asked again at the next tone.
        c->want_open = false;
        c->lost = true;
        continue;
      }
      c->open = true;
      c->open_mode = mode;
      if (!c->ever_opened) c->first_opened_ns = monotonic_ns();
      c->ever_opened = true;
    }
  }
  if (api && c->stop) {
    const bool was_open = c->open;
    const audio_mode mode = c->open_mode;
    const int wait_ms = c->stop_wait_ms;
    const int64_t opened_ns = c->first_opened_ns;
    // As of now, should the end not wait for what follows.
    c->heard = c->heard || api->heard();
    hold.unlock();
    if (was_open) wait_played_out(api, c->device, mode, wait_ms, opened_ns);
    const bool lost = api->lost();
    const bool heard = api->heard();
    c->module.store(nullptr);
    api->quit();
    hold.lock();
    c->open = false;
    c->lost = c->lost || lost;
    c->heard = c->heard || heard;
  }
  c->done = true;
  c->changed.notify_all();
}

// No device played anything of the run: none was found, or, at its end, one
// that something was to sound on was still being looked for.
bool none_found_locked(const control& c) {
  return c.none_found || (c.stop && c.sounded && !c.ever_opened);
}

// A device opened, something was to sound on it, and, at the run's end, it
// had never played.
bool never_played_locked(const control& c) {
  return c.stop && c.sounded && c.ever_opened && !c.heard && !c.none_found;
}

}  // namespace

bool device_state_valid(const device_state& d) {
  return queue_valid(d.queue) && d.queue_consumer.load() <= 1 && d.heard_known.load() <= 1;
}

void audio_start(device_state* device, float amplitude, speaker_model speaker) {
  auto* c = new control();
  c->device = device;
  c->amplitude = amplitude;
  c->speaker = speaker;
  c->running = true;
  // How much a PulseAudio server holds for the device is told to its client
  // library in the environment. Set here, before any other thread runs, so
  // that the device's later changes of it replace a value and never grow the
  // environment under a thread that reads it.
  const audio_backend backend = audio_backend_here();
  std::vector<std::string> paths;
  paths.reserve(audio_module_most);
  for (int i = 0; i < backend.module_count; ++i) paths.push_back(module_path(backend.modules[i]));
  // Only the sound library's PulseAudio driver needs it; a stream written
  // to the server directly asks for its own buffer, which the variable
  // would override.
  if (std::strcmp(backend.modules[0], audio_module_sdl) == 0 &&
      !std::getenv("PULSE_LATENCY_MSEC")) {
    const uint32_t tune_ms = audio_request_for(false, "pulseaudio").server_buffer_ms;
    setenv("PULSE_LATENCY_MSEC", std::to_string(tune_ms).c_str(), 1);
    c->own_server_buffer = true;
  }
  // Changes made before the device runs wait in the queue.
  device->queue_consumer.store(1, std::memory_order_release);
  the_control = c;
  // Detached, so that an end of the program while a device is still being
  // looked for never waits longer than it chooses to.
  std::thread(run, c, std::move(paths)).detach();
}

void audio_want(audio_mode mode) {
  control* c = the_control;
  if (!c) return;
  std::lock_guard<std::mutex> hold(c->lock);
  c->sounded = true;
  if (c->want_open) return;
  c->want_open = true;
  c->want_mode = mode;
  c->changed.notify_all();
}

void audio_changed() {
  control* c = the_control;
  if (!c) return;
  const audio_module_api* api = c->module.load();
  if (api && api->changed) api->changed();
}

void audio_prefer_tune(bool silent) {
  control* c = the_control;
  if (!c) return;
  std::lock_guard<std::mutex> hold(c->lock);
  c->want_mode = audio_mode::tune;
  if (!c->want_open) {
    c->want_open = true;
  } else if (c->open && c->open_mode == audio_mode::keys && silent) {
    c->want_reopen = true;
  }
  c->changed.notify_all();
}

void audio_prefer_keys(bool silent) {
  control* c = the_control;
  if (!c) return;
  std::lock_guard<std::mutex> hold(c->lock);
  if (!c->open || c->open_mode != audio_mode::tune || !silent) return;
  c->want_mode = audio_mode::keys;
  c->want_reopen = true;
  c->changed.notify_all();
}

void audio_sleep(bool silent) {
  control* c = the_control;
  if (!c) return;
  std::lock_guard<std::mutex> hold(c->lock);
  if (!silent) return;
  c->want_open = false;
  c->changed.notify_all();
}

void audio_stop(int max_wait_ms) {
  control* c = the_control;
  if (!c) return;
  std::unique_lock<std::mutex> hold(c->lock);
  c->stop = true;
  c->stop_wait_ms = max_wait_ms;
  c->changed.notify_all();
  // The sound plays out, and the sound library is given back, before the
  // program goes. A device still being looked for (a server that is slow
  // to answer, or never does) is not waited for: it has played nothing.
  const int wait_ms = c->opening ? 0 : c->open ? max_wait_ms + 200 : std::min(max_wait_ms, 200);
  c->changed.wait_for(hold, std::chrono::milliseconds(wait_ms), [&] { return c->done; });
}

std::string audio_module_folder() {
  std::string folder = own_directory();
  if (folder.empty()) return folder;
  // The program's own folder is a real path, so each ".." of the relative
  // path takes its last part off.
  std::string rel = AUDIO_MODULE_RELPATH;
  rel.erase(rel.rfind('/'));
  while (rel.rfind("../", 0) == 0 || rel == "..") {
    folder.erase(folder.rfind('/'));
    if (folder.empty()) folder = "/";
    rel.erase(0, rel.size() > 2 ? 3 : 2);
  }
  if (!rel.empty()) folder += (folder == "/" ? "" : "/") + rel;
  return folder;
}

bool audio_none_found() {
  control* c = the_control;
  if (!c) return false;
  std::lock_guard<std::mutex> hold(c->lock);
  return none_found_locked(*c);
}

bool audio_never_played() {
  control* c = the_control;
  if (!c) return false;
  std::lock_guard<std::mutex> hold(c->lock);
  return never_played_locked(*c);
}

bool audio_lost_sound() {
  control* c = the_control;
  if (!c) return false;
  std::lock_guard<std::mutex> hold(c->lock);
  return c->lost && !none_found_locked(*c) && !never_played_locked(*c);
}

// The device as an output: its sink and its row of the table.

namespace {

// Fed through the shared mapping's queue from this program and from its
// children; only the program that owns the device (owns_device) opens,
// closes and waits for it. The speaker's state tells whether anything
// sounds, the clock where score time begins on the monotonic clock.
class device_sink : public speaker_sink {
 public:
  device_sink(device_state& device, const speaker_state& speaker, const clock_state& clock,
              bool owns_device)
      : device_(device), speaker_(speaker), clock_(clock), owns_device_(owns_device) {}
  void change(int64_t at_ns, uint32_t divisor, bool keyed) override {
    if (!device_.queue_consumer.load(std::memory_order_acquire)) return;
    const int64_t at_mono_ns = clock_.origin_ns + at_ns;
    queue_push(device_.queue, speaker_event{at_mono_ns, divisor, keyed ? 1u : 0u});
    device_.last_change_ns = at_mono_ns;
    if (owns_device_) audio_changed();
    // Silence never opens the device: a closed one is silent already.
    if (owns_device_ && divisor != 0) audio_want(keyed ? audio_mode::keys : audio_mode::tune);
  }
  void key_read() override {
    if (owns_device_) audio_prefer_keys(silent());
  }
  bool can_idle() const override { return owns_device_ && silent(); }
  void idle() override {
    if (owns_device_) audio_sleep(silent());
  }
  void before_child() override {
    if (owns_device_) audio_prefer_tune(silent());
  }
  void hush(int64_t at_ns) override {
    if (device_.queue_consumer.load(std::memory_order_acquire))
      queue_push(device_.queue, speaker_event{clock_.origin_ns + at_ns, 0});
  }
  int64_t screen_hold_ns() const override {
    if (!device_.heard_known.load(std::memory_order_acquire)) return 0;
    // The sound heard now was asked for at now - lag.
    const int64_t heard_ns = monotonic_ns() - device_.heard_lag_ns.load(std::memory_order_relaxed);
    const int64_t hold = device_.last_change_ns - screen_lead_ns - heard_ns;
    // Bounded, so that a stalled device never freezes the screen.
    constexpr int64_t longest_ns = 500 * 1000000LL;
    return hold <= 0 ? 0 : (hold < longest_ns ? hold : longest_ns);
  }
  void end_run(int64_t /*end_ns*/, bool at_once) override {
    // The last sound plays out before the program goes. A device that has
    // only just begun to play may take a second or more to start; what was
    // asked for is still heard.
    if (owns_device_) audio_stop(at_once ? 0 : 3000);
  }
  bool found_no_device() const override {
    return owns_device_ && (audio_none_found() || audio_never_played());
  }
  bool lost_device() const override { return owns_device_ && audio_lost_sound(); }

 private:
  bool silent() const { return speaker_.freq_hz == 0; }

  device_state& device_;
  const speaker_state& speaker_;
  const clock_state& clock_;
  bool owns_device_;
};

}  // namespace

// A child feeds the device its parent opened, whose queue is its part: in
// the shared mapping only, which the programs and the device's thread all
// write, so never copied nor handed back.
extern const output device_output = {
    "auto",
    false,
    nullptr,
    true,
    nullptr,
    [](const output_parts& parts, const output_setup& setup) {
      if (!setup.virtual_clock)
        audio_start(&parts.of<device_state>(device_output), setup.amplitude, setup.speaker);
    },
    [](const output_parts& parts, bool owns_outputs, bool) -> std::unique_ptr<speaker_sink> {
      device_state& device = parts.of<device_state>(device_output);
      if (!device.queue_consumer.load()) return nullptr;
      return std::make_unique<device_sink>(device, parts.speaker, parts.clock, owns_outputs);
    },
    nullptr,
    nullptr,
    {sizeof(device_state), alignof(device_state), true, make_part<device_state>,
     [](const void* p) { return device_state_valid(*static_cast<const device_state*>(p)); },
     nullptr, nullptr, nullptr},
};

}  // namespace tonarello

// The audio device where what it stands on fails: a module file cut short,
// a sound server that never answers, one that goes away in the middle of a
// run. Each run is a copy of the probe program in a folder of its own, with
// the modules placed beside it as an installation has them.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_module.h"
#include "support/pty_session.h"

namespace {

namespace fs = std::filesystem;
using testing_support::env_list;
using testing_support::pty_session;

const std::string bin = PROGRAM_DIR;
// Where the programs look for their modules, relative to themselves.
const std::string module_dir = fs::path(AUDIO_MODULE_RELPATH).parent_path().string();
const std::string notice = "conprobe: no audio device could be opened, so this run was silent.";

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// A folder with a copy of the probe in bin/ and a module folder beside it;
// removed with everything in it.
class installation {
 public:
  installation() {
    char name[] = "/tmp/tonarello-audio-XXXXXX";
    root_ = mkdtemp(name) ? name : "";
    fs::create_directories(root_ + "/bin/" + module_dir);
    fs::copy_file(bin + "/conprobe", root_ + "/bin/conprobe");
  }
  ~installation() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  installation(const installation&) = delete;
  installation& operator=(const installation&) = delete;
  std::string probe() const { return root_ + "/bin/conprobe"; }
  std::string module(const std::string& name) const {
    return root_ + "/bin/" + module_dir + "/" + name;
  }
  std::string operator/(const std::string& name) const { return root_ + "/" + name; }
  // The environment of a run: no PipeWire server, nor a user's sound
  // settings from outside.
  env_list env(env_list more) const {
    env_list e = {{"TONARELLO_AUDIO", "auto"},
                  {"TONARELLO_CLOCK", "real"},
                  {"XDG_RUNTIME_DIR", root_},
                  {"PIPEWIRE_REMOTE", ""},
                  {"PULSE_SERVER", "unix:" + root_ + "/no-server"},
                  {"SDL_AUDIODRIVER", ""}};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }

 private:
  std::string root_;
};

std::vector<char> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where a built module may be cut: after its ELF header (its program
// headers missing), inside its first segment, and inside its last one.
std::vector<size_t> cuts_of(const std::string& path) {
  const std::vector<char> image = read_all(path);
  ElfW(Ehdr) header;
  std::memcpy(&header, image.data(), sizeof header);
  size_t first = 0;
  size_t last = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_LOAD || segment.p_filesz == 0) continue;
    if (first == 0) first = segment.p_offset + segment.p_filesz / 2;
    last = segment.p_offset + segment.p_filesz / 2;
  }
  return {sizeof header, first, last};
}

struct truncated_case {
  const char* name;
  const char* module;  // the one cut short
  // The sound library's driver (the library's module is then the only one
  // tried); empty: PulseAudio's module first.
  const char* sdl_driver;
};

class TruncatedModule : public ::testing::TestWithParam<truncated_case> {};

// A module file cut short is a module that is not there: the next one is
// tried (here a library planted in its place, which marks that it was
// loaded) and, with none that opens a device, the run goes on silently and
// says so at its end.
TEST_P(TruncatedModule, IsPassedOverWithoutAFault) {
  const truncated_case& c = GetParam();
  const std::string built = bin + "/" + module_dir + "/" + c.module;
  for (size_t cut : cuts_of(built)) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " bytes");
    installation dir;
    fs::copy_file(built, dir.module(c.module));
    fs::resize_file(dir.module(c.module), cut);
    const bool pulse_first = *c.sdl_driver == '\0';
    if (pulse_first) fs::copy_file(PLANTED_MODULE, dir.module(tonarello::audio_module_sdl));
    const std::string mark = dir / "mark";
    pty_session s(dir.probe(), dir.env({{"SDL_AUDIODRIVER", c.sdl_driver}, {"PLANTED_MARK", mark}}),
                  25, 80, "", "", {"wait"});
    ASSERT_TRUE(s.settle(300));
    s.send("x");
    ASSERT_TRUE(s.wait_exit());
    ASSERT_TRUE(WIFEXITED(s.exit_status()))
        << "ended by signal " << (WIFSIGNALED(s.exit_status()) ? WTERMSIG(s.exit_status()) : 0);
    EXPECT_EQ(WEXITSTATUS(s.exit_status()), 0);
    EXPECT_EQ(count_of(s.output(), notice), 1u) << s.output().substr(s.output().size() / 2);
    if (pulse_first) {
      EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the next module was not tried";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, TruncatedModule,
    ::testing::Values(truncated_case{"Pulse", tonarello::audio_module_pulse, ""},
                      truncated_case{"SoundLibrary", tonarello::audio_module_sdl, "dummy"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

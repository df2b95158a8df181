// The files a run writes, the recording and the trace: a refused run leaves
// them as they were, a write that fails is said and makes the run fail, a
// program started with a standard descriptor closed keeps them apart from
// its streams, and nothing is run or loaded from where the program happens
// to be started.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launch.h"
#include "sound/modules/audio_module.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/wav_file.h"

namespace {

using testing_support::pty_session;
using testing_support::unwrapped;

const std::string bin = PROGRAM_DIR;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream out;
  out << f.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A fresh folder of its own for each test.
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/tonarello-files-XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~Folder() {
    if (!path_.empty()) {
      const std::string command = "rm -rf '" + path_ + "'";
      if (std::system(command.c_str()) != 0) std::perror("rm");
    }
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// tonarela's whole road under the virtual clock: the continue prompt, the
// menu, Esc to the exit screen and its end.

void run_road(pty_session& s) {
  ASSERT_TRUE(s.wait_for_text("PRESS ANY KEY"));
  s.send("x");
  ASSERT_TRUE(s.wait_for_text("ON-SCREEN SHEET MUSIC"));
  s.send("\x1b");
  ASSERT_TRUE(s.wait_exit(10000));
}

// --- refusals ------------------------------------------------------------------

struct refusal_case {
  const char* name;
  const char* program;
  // Settings, with WAV and TRACE replaced by the kept files' paths.
  std::vector<std::pair<std::string, std::string>> environment;
  int status;
  // Run in a terminal (the environment names its TERM); else with none.
  bool in_terminal = false;
};

class Refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refusal, ARefusedRunLeavesEveryFileAsItWas) {
  const refusal_case& c = GetParam();
  Folder dir;
  const std::string wav = dir / "keep.wav";
  const std::string trace = dir / "keep.trace";
  write_file(wav, "an earlier recording");
  write_file(trace, "an earlier trace\n");
  support::ProcessRequest request;
  request.path = bin + "/" + c.program;
  for (auto kv : c.environment) {
    size_t at;
    if ((at = kv.second.find("WAV")) != std::string::npos) kv.second.replace(at, 3, wav);
    if ((at = kv.second.find("TRACE")) != std::string::npos) kv.second.replace(at, 5, trace);
    request.environment.push_back(kv);
  }
  support::ProcessResult result;
  if (c.in_terminal) {
    pty_session s(request.path, request.environment);
    ASSERT_TRUE(s.wait_exit());
    result.exited = WIFEXITED(s.exit_status());
    result.exit_status = WEXITSTATUS(s.exit_status());
    result.stderr_text = s.output();
  } else {
    // No terminal: standard input is at its end.
    result = support::run_process(request);
  }
  ASSERT_TRUE(result.exited) << support::describe(result);
  EXPECT_EQ(result.exit_status, c.status) << result.stderr_text;
  if (c.status == 0) {
    // The check itself: an accepted run does rewrite both.
    EXPECT_NO_THROW(support::read_wav(wav));
    EXPECT_NE(read_file(trace), "an earlier trace\n");
    return;
  }
  // One notice (on a terminal, broken between words for its width), ended
  // by one line end.
  const std::string said = c.in_terminal ? unwrapped(result.stderr_text) : result.stderr_text;
  EXPECT_EQ(said.find(std::string(c.program) + ": ", 1), std::string::npos) << said;
  ASSERT_FALSE(said.empty());
  EXPECT_TRUE(said.back() == '\n' || (c.in_terminal && said.back() == ' ')) << said;
  EXPECT_TRUE(c.in_terminal || std::count(said.begin(), said.end(), '\n') == 1) << said;
  EXPECT_EQ(read_file(wav), "an earlier recording");
  EXPECT_EQ(read_file(trace), "an earlier trace\n");
}

const std::pair<std::string, std::string> virtual_clock{"TONARELLO_CLOCK", "virtual"};
const std::pair<std::string, std::string> to_wav{"TONARELLO_AUDIO", "wav:WAV"};
const std::pair<std::string, std::string> traced{"TONARELLO_TRACE", "TRACE"};

INSTANTIATE_TEST_SUITE_P(
    Checks, Refusal,
    ::testing::Values(
        refusal_case{"Accepted", "opentune", {virtual_clock, to_wav, traced}, 0},
        refusal_case{"TraceInAMissingFolder",
                     "opentune",
                     {virtual_clock, to_wav, {"TONARELLO_TRACE", "/nonexistent-folder/t"}},
                     2},
        refusal_case{"RecordingInAMissingFolder",
                     "exittune",
                     {virtual_clock, {"TONARELLO_AUDIO", "wav:/nonexistent-folder/x.wav"}, traced},
                     2},
        refusal_case{
            "TraceAFolder", "opentune", {virtual_clock, to_wav, {"TONARELLO_TRACE", "/"}}, 2},
        refusal_case{
            "ClockNotUnderstood", "opentune", {{"TONARELLO_CLOCK", "fast"}, to_wav, traced}, 2},
        refusal_case{"MenuWithoutATerminal", "tonarela", {virtual_clock, to_wav, traced}, 1},
        // Emacs' shell buffer: a terminal that cannot place its cursor.
        refusal_case{"MenuOnADumbTerminal",
                     "tonarela",
                     {virtual_clock, to_wav, traced, {"TERM", "dumb"}},
                     1,
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- one file for two uses -----------------------------------------------------------

// What a plain run records and traces (the recording and the trace in files
// of their own, standard output a pipe), to compare the others with.
struct plain_run {
  std::vector<int16_t> samples;
  std::string trace;
};

const plain_run& the_plain_run() {
  static const plain_run run = [] {
    Folder dir;
    support::ProcessRequest request;
    request.path = bin + "/opentune";
    request.environment = {virtual_clock,
                           {"TONARELLO_AUDIO", "wav:" + dir / "run.wav"},
                           {"TONARELLO_TRACE", dir / "t"}};
    const auto result = support::run_process(request);
    plain_run r;
    if (!result.exited || result.exit_status != 0) return r;
    r.samples = support::read_wav(dir / "run.wav");
    r.trace = read_file(dir / "t");
    return r;
  }();
  return run;
}

// Where a text parts from the one it should be, for a failure message.
std::string where_they_part(const std::string& got, const std::string& want) {
  const size_t n = std::min(got.size(), want.size());
  size_t at = 0;
  while (at < n && got[at] == want[at]) ++at;
  return "from byte " + std::to_string(at) + " of " + std::to_string(got.size()) + ": \"" +
         got.substr(at, 60) + "\" instead of \"" + want.substr(at, 60) + "\"";
}

// The entries of a folder, each with what it holds (a link: where it
// points; a long text: its size).
std::vector<std::string> folder_listing(const std::string& folder) {
  std::vector<std::string> out;
  const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(folder.c_str()), closedir);
  while (const dirent* e = d ? readdir(d.get()) : nullptr) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    const std::string path = folder + '/' + e->d_name;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    const std::string text = n >= 0 ? "" : read_file(path);
    if (n >= 0)
      entry.append(" -> ").append(target, static_cast<size_t>(n));
    else if (text.size() <= 80)
      entry.append(" = ").append(text);
    else
      entry.append(" of ").append(std::to_string(text.size())).append(" bytes");
    out.push_back(entry);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The recording and the trace where one of them is standard output, or
// where both name one file. In the folder; "-" is standard output, sent to
// the file "out" (stdout_to_file) or a pipe.
struct one_file_case {
  const char* name;
  const char* recording;  // TONARELLO_AUDIO=wav:...
  const char* trace;      // TONARELLO_TRACE
  bool stdout_to_file;
  // Made first: "name" a file with an earlier text, "name/" a folder,
  // "name>target" a symbolic link, "name=target" a hard link.
  std::vector<std::string> fixture;
  // The refusal after "opentune: ", or nullptr for a run that goes through.
  const char* said;
};

void PrintTo(const one_file_case& c, std::ostream* os) { *os << c.name; }

std::string named(const char* path) { return std::strcmp(path, "-") == 0 ? "/dev/stdout" : path; }

class OneFile : public ::testing::TestWithParam<one_file_case> {};

TEST_P(OneFile, EachStaysWholeOrTheRunIsRefused) {
  const one_file_case& c = GetParam();
  const plain_run& plain = the_plain_run();
  ASSERT_FALSE(plain.samples.empty()) << "the plain run failed";
  Folder dir;
  for (const std::string& item : c.fixture) {
    const size_t link = item.find_first_of(">=");
    if (link != std::string::npos) {
      const std::string name = dir / item.substr(0, link);
      const std::string target = item.substr(link + 1);
      ASSERT_EQ(item[link] == '>' ? symlink(target.c_str(), name.c_str())
                                  : ::link((dir / target).c_str(), name.c_str()),
                0)
          << item;
    } else if (item.back() == '/') {
      ASSERT_EQ(mkdir((dir / item).c_str(), 0755), 0);
    } else {
      write_file(dir / item, "an earlier " + item + "\n");
    }
  }
  const std::vector<std::string> before = folder_listing(dir.path());
  support::ProcessRequest request;
  request.working_directory = dir.path();
  request.environment = {virtual_clock,
                         {"TONARELLO_AUDIO", "wav:" + named(c.recording)},
                         {"TONARELLO_TRACE", named(c.trace)}};
  if (c.stdout_to_file) {
    request.path = "/bin/sh";
    request.arguments = {"-c", "exec \"$0\" >out", bin + "/opentune"};
  } else {
    request.path = bin + "/opentune";
  }
  const auto result = support::run_process(request);
  ASSERT_TRUE(result.exited) << support::describe(result);
  const std::string out = c.stdout_to_file ? read_file(dir / "out") : result.stdout_text;
  if (c.said) {
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.stderr_text, "opentune: " + std::string(c.said) + "\n");
    // Nothing written, made or emptied; standard output as it was given.
    EXPECT_EQ(out, "");
    std::vector<std::string> after = folder_listing(dir.path());
    if (c.stdout_to_file) after.erase(std::find(after.begin(), after.end(), "out = "));
    EXPECT_EQ(after, before);
    return;
  }
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stderr_text, "");
  // Every sample, and nothing else: no credit line among them. A file's
  // header gives its true sizes; a pipe's, which cannot be rewritten, says
  // the length is unknown.
  auto holds = [&](const char* path) {
    return std::strcmp(path, "-") == 0 ? out : read_file(dir / path);
  };
  const bool wav_in_pipe = std::strcmp(c.recording, "-") == 0 && !c.stdout_to_file;
  std::vector<int16_t> samples;
  ASSERT_NO_THROW(samples = support::parse_wav(holds(c.recording), c.recording,
                                               wav_in_pipe ? support::wav_sizes::length_unknown
                                                           : support::wav_sizes::true_sizes));
  EXPECT_TRUE(samples == plain.samples)
      << samples.size() << " samples, not the plain run's " << plain.samples.size();
  const std::string trace = holds(c.trace);
  EXPECT_TRUE(trace == plain.trace) << where_they_part(trace, plain.trace);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OneFile,
    ::testing::Values(
        one_file_case{"RecordingToStdoutInAFile", "-", "t", true, {}, nullptr},
        one_file_case{"RecordingToStdoutInAPipe", "-", "t", false, {}, nullptr},
        one_file_case{"TraceToStdoutInAFile", "run.wav", "-", true, {}, nullptr},
        one_file_case{"TraceToStdoutInAPipe", "run.wav", "-", false, {}, nullptr},
        // Standard output's file by its own name.
        one_file_case{"RecordingTheFileStdoutGoesTo", "out", "t", true, {}, nullptr},
        one_file_case{"BothToStdout",
                      "-",
                      "-",
                      true,
                      {},
                      "cannot write the trace /dev/stdout: it is the same file as the recording "
                      "/dev/stdout"},
        one_file_case{"BothToStdoutAPipe",
                      "-",
                      "-",
                      false,
                      {},
                      "cannot write the trace /dev/stdout: it is the same file as the recording "
                      "/dev/stdout"},
        one_file_case{"BothOneFile",
                      "run.wav",
                      "run.wav",
                      false,
                      {"run.wav"},
                      "cannot write the trace run.wav: it is the same file as the recording "
                      "run.wav"},
        one_file_case{"TraceASymlinkToTheRecording",
                      "run.wav",
                      "t",
                      false,
                      {"run.wav", "t>run.wav"},
                      "cannot write the trace t: it is the same file as the recording run.wav"},
        one_file_case{"RecordingASymlinkToATraceNotThereYet",
                      "run.wav",
                      "t",
                      false,
                      {"run.wav>t"},
                      "cannot write the trace t: it is the same file as the recording run.wav"},
        one_file_case{"HardLinks",
                      "run.wav",
                      "t",
                      false,
                      {"run.wav", "t=run.wav"},
                      "cannot write the trace t: it is the same file as the recording run.wav"},
        one_file_case{"OneNameNotThereYetSpeltTwoWays",
                      "run.wav",
                      "sub/../run.wav",
                      false,
                      {"sub/"},
                      "cannot write the trace sub/../run.wav: it is the same file as the "
                      "recording run.wav"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second run that would record into the file a run is recording into is
// refused, and the first run's recording stays whole.
TEST(OneFile, ARecordingInTheMakingIsNotTakenByAnotherRun) {
  Folder dir;
  const std::string wav = dir / "run.wav";
  // The first with the real clock: it records for 42 s unless ended.
  pty_session first(bin + "/opentune", {{"TONARELLO_AUDIO", "wav:" + wav}});
  struct stat st = {};
  for (int i = 0; i < 500 && !(stat(wav.c_str(), &st) == 0 && st.st_size > 44); ++i)
    first.pump_for(10);
  ASSERT_GT(st.st_size, 44) << "the first run recorded nothing";
  support::ProcessRequest request;
  request.path = bin + "/opentune";
  request.environment = {virtual_clock, {"TONARELLO_AUDIO", "wav:" + wav}};
  const auto second = support::run_process(request);
  ASSERT_TRUE(second.exited) << support::describe(second);
  EXPECT_EQ(second.exit_status, 2);
  EXPECT_EQ(second.stderr_text,
            "opentune: cannot write the recording " + wav + ": another run is recording into it\n");
  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  ASSERT_TRUE(first.wait_exit());
  // What the first run recorded until it was ended, and nothing of the
  // second's (the whole tune).
  std::vector<int16_t> samples;
  ASSERT_NO_THROW(samples = support::read_wav(wav));
  EXPECT_GT(samples.size(), 0u);
  EXPECT_LT(samples.size(), static_cast<size_t>(10 * support::wav_rate_hz));
  // Once it has ended, the file is free again.
  const auto third = support::run_process(request);
  ASSERT_TRUE(third.exited) << support::describe(third);
  EXPECT_EQ(third.exit_status, 0) << third.stderr_text;
}

// --- write errors ------------------------------------------------------------------

// A tmpfs of 256 kB at a folder, for as long as it lives; only root can
// mount one.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& at) : at_(at) {
    mounted_ = mount("tonarello-small", at.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

struct write_error_case {
  const char* name;
  bool small_disk;  // the file on a 256 kB tmpfs, else /dev/full
  bool recording;   // else the trace
};

class WriteError : public ::testing::TestWithParam<write_error_case> {};

TEST_P(WriteError, AFailedWriteIsOneLineAndTheRunFails) {
  const write_error_case& c = GetParam();
  Folder dir;
  std::string path = "/dev/full";
  std::unique_ptr<SmallDisk> disk;
  if (c.small_disk) {
    disk = std::make_unique<SmallDisk>(dir.path());
    if (!disk->mounted())
      GTEST_SKIP() << "mounting a tmpfs is not permitted here (it needs CAP_SYS_ADMIN)";
    path = dir / "out";
    if (!c.recording) {
      // The trace is small: the disk is filled up to its last page first.
      const std::string filler = dir / "filler";
      const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      const std::string block(4096, 'x');
      off_t size = 0;
      while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()))
        size += static_cast<off_t>(block.size());
      ASSERT_EQ(ftruncate(fd, size - 4096), 0);
      close(fd);
    }
  }
  support::ProcessRequest request;
  request.path = bin + "/opentune";
  request.environment = {virtual_clock};
  if (c.recording)
    request.environment.emplace_back("TONARELLO_AUDIO", "wav:" + path);
  else
    request.environment.emplace_back("TONARELLO_TRACE", path);
  if (!c.recording) request.environment.emplace_back("TONARELLO_AUDIO", "none");
  const auto result = support::run_process(request);
  ASSERT_TRUE(result.exited) << support::describe(result);
  EXPECT_NE(result.exit_status, 0);
  const std::string expected = std::string("opentune: cannot write the ") +
                               (c.recording ? "recording " : "trace ") + path +
                               ": No space left on device\n";
  EXPECT_EQ(result.stderr_text, expected);
  if (c.small_disk && c.recording) {
    // The header claims what the file holds, and no more.
    EXPECT_NO_THROW(support::read_wav(path));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, WriteError,
                         ::testing::Values(write_error_case{"RecordingOnDevFull", false, true},
                                           write_error_case{"TraceOnDevFull", false, false},
                                           write_error_case{"RecordingOnAFullDisk", true, true},
                                           write_error_case{"TraceOnAFullDisk", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteError, APlayerWhoseOutputCannotBeWrittenSaysSoAndFails) {
  // Without a terminal the credit line is plain text on standard output.
  for (const char* player : {"opentune", "exittune"}) {
    support::ProcessRequest request;
    request.path = "/bin/sh";
    request.arguments = {"-c", "exec \"$0\" >/dev/full", bin + "/" + player};
    request.environment = {virtual_clock, {"TONARELLO_AUDIO", "none"}};
    const auto result = support::run_process(request);
    ASSERT_TRUE(result.exited) << support::describe(result);
    EXPECT_EQ(result.exit_status, 2) << player;
    EXPECT_EQ(result.stderr_text,
              std::string(player) + ": cannot write standard output: No space left on device\n");
  }
}

TEST(WriteError, APlayersFailedWriteIsReportedByTonarela) {
  Folder dir;
  SmallDisk disk(dir.path());
  if (!disk.mounted())
    GTEST_SKIP() << "mounting a tmpfs is not permitted here (it needs CAP_SYS_ADMIN)";
  const std::string wav = dir / "run.wav";
  // tonarela itself writes only the header; the opening tune's 4 MB do not
  // fit, and the player is the one that finds out.
  pty_session s(bin + "/tonarela", {virtual_clock, {"TONARELLO_AUDIO", "wav:" + wav}});
  run_road(s);
  ASSERT_TRUE(s.exited());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 2);
  const std::string said =
      "tonarela: cannot write the recording " + wav + ": No space left on device";
  const std::string out = unwrapped(s.output());
  const size_t at = out.rfind(said);
  ASSERT_NE(at, std::string::npos) << "not said on the terminal";
  // Said after the terminal was given back, the last thing on it.
  EXPECT_EQ(out.find('\x1b', at), std::string::npos);
  EXPECT_NO_THROW(support::read_wav(wav));
}

// A file-size limit (ulimit -f) is a write error like a full disk: the
// program is not killed by SIGXFSZ, says so in one line once the terminal
// is back, fails, and the header claims what the file holds.
class FileSizeLimit : public ::testing::TestWithParam<const char*> {};

TEST_P(FileSizeLimit, IsAWriteErrorLikeAFullDisk) {
  const std::string program = GetParam();
  Folder dir;
  const std::string wav = dir / "run.wav";
  const std::string command = "ulimit -f 100 && exec '" + bin + "/" + program + "'";
  const testing_support::env_list env = {virtual_clock, {"TONARELLO_AUDIO", "wav:" + wav}};
  const std::string said = program + ": cannot write the recording " + wav + ": File too large";
  if (program == "tonarela") {
    pty_session s("/bin/sh", env, 25, 80, "", "", {"-c", command});
    run_road(s);
    ASSERT_TRUE(s.exited());
    ASSERT_FALSE(WIFSIGNALED(s.exit_status()))
        << "killed by " << strsignal(WTERMSIG(s.exit_status()));
    EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 2);
    const std::string out = unwrapped(s.output());
    const size_t at = out.rfind(said);
    ASSERT_NE(at, std::string::npos) << "not said on the terminal";
    EXPECT_EQ(out.find('\x1b', at), std::string::npos) << "said before the terminal was back";
    struct termios t = {};
    ASSERT_EQ(tcgetattr(s.master_fd(), &t), 0);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON))
        << "the terminal was not given back";
  } else {
    support::ProcessRequest request;
    request.path = "/bin/sh";
    request.arguments = {"-c", command};
    request.environment.assign(env.begin(), env.end());
    const auto result = support::run_process(request);
    ASSERT_FALSE(result.term_signal) << "killed by " << strsignal(result.term_signal);
    ASSERT_TRUE(result.exited) << support::describe(result);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.stderr_text, said + "\n");
  }
  // The header claims what the file holds (read_wav checks), which is
  // what the limit let in: 100 blocks of 512 or 1024 bytes, as the shell
  // counts them.
  std::vector<int16_t> samples;
  ASSERT_NO_THROW(samples = support::read_wav(wav));
  const size_t bytes = 44 + 2 * samples.size();
  EXPECT_TRUE(bytes == size_t{100} * 512 || bytes == size_t{100} * 1024) << bytes << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Files, FileSizeLimit, ::testing::Values("opentune", "tonarela"));

// --- how the files are opened -------------------------------------------------------

// The recording and the trace are opened as a shell's > opens a file, with
// O_CREAT whether they exist or not, so that the kernel's checks of files
// in sticky folders (protected_regular, protected_fifos) apply to them.
TEST(ShellLikeOpen, TheFilesAreOpenedWithOCreatWhetherTheyExistOrNot) {
  for (const bool existing : {true, false}) {
    Folder dir;
    const std::string wav = dir / "run.wav";
    const std::string trace = dir / "run.trace";
    if (existing) {
      write_file(wav, "an earlier recording");
      write_file(trace, "an earlier trace\n");
    }
    const std::string log = dir.path() + ".opens";
    support::ProcessRequest request;
    request.path = bin + "/opentune";
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // The sanitizers' runtime need not come first for this.
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    request.environment = {virtual_clock,
                           {"TONARELLO_AUDIO", "wav:" + wav},
                           {"TONARELLO_TRACE", trace},
                           {"LD_PRELOAD", OPEN_LOG_LIBRARY},
                           {"OPEN_LOG", log},
                           {"OPEN_LOG_MATCH", dir.path() + "/run."},
                           {"ASAN_OPTIONS", asan}};
    const auto result = support::run_process(request);
    ASSERT_TRUE(result.exited) << support::describe(result);
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    std::istringstream opens(read_file(log));
    unlink(log.c_str());
    int count = 0;
    unsigned flags = 0;
    std::string path;
    while (opens >> std::hex >> flags >> path) {
      ++count;
      EXPECT_TRUE(flags & O_CREAT)
          << path << (existing ? " (there)" : " (not there)") << " opened without O_CREAT";
    }
    EXPECT_GE(count, 2) << "the opens were not seen";
    EXPECT_NO_THROW(support::read_wav(wav));
  }
}

// Where the kernel protects files in sticky world-writable folders, a file
// there that belongs to someone else is refused as a shell's > would refuse
// it, and the refusal leaves every file as it was.
struct protected_case {
  const char* name;
  const char* sysctl;
  bool fifo;
};

class ProtectedFile : public ::testing::TestWithParam<protected_case> {};

TEST_P(ProtectedFile, SomeoneElsesFileInAStickyFolderIsRefused) {
  const protected_case& c = GetParam();
  int level = 0;
  std::ifstream(std::string("/proc/sys/fs/") + c.sysctl) >> level;
  if (level < 1) GTEST_SKIP() << "fs." << c.sysctl << " is 0 on this machine";
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  Folder dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const std::string wav = dir / "new.wav";
  const std::string trace = dir / "theirs.trace";
  if (c.fifo) {
    ASSERT_EQ(mkfifo(trace.c_str(), 0666), 0);
  } else {
    write_file(trace, "their trace\n");
  }
  ASSERT_EQ(chown(trace.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(trace.c_str(), 0666), 0);
  support::ProcessRequest request;
  request.path = bin + "/opentune";
  request.environment = {
      virtual_clock, {"TONARELLO_AUDIO", "wav:" + wav}, {"TONARELLO_TRACE", trace}};
  // Without the kernel's check, a FIFO nobody reads would be waited on.
  request.timeout = std::chrono::milliseconds(5000);
  const auto result = support::run_process(request);
  ASSERT_TRUE(result.exited) << support::describe(result);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.stderr_text,
            "opentune: cannot write the trace " + trace + ": Permission denied\n");
  if (!c.fifo) {
    EXPECT_EQ(read_file(trace), "their trace\n");
  }
  EXPECT_NE(access(wav.c_str(), F_OK), 0) << "the refused run left a recording behind";
}

INSTANTIATE_TEST_SUITE_P(Kernel, ProtectedFile,
                         ::testing::Values(protected_case{"RegularFile", "protected_regular",
                                                          false},
                                           protected_case{"Fifo", "protected_fifos", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- closed standard descriptors --------------------------------------------------

struct closed_case {
  const char* name;
  const char* program;
  const char* redirection;  // for the shell
};

class ClosedDescriptor : public ::testing::TestWithParam<closed_case> {};

TEST_P(ClosedDescriptor, TheFilesStayApartFromTheStreams) {
  const closed_case& c = GetParam();
  Folder dir;
  const std::string wav = dir / "run.wav";
  const std::string trace = dir / "run.trace";
  const std::string command = "exec " + bin + "/" + c.program + " " + c.redirection;
  const testing_support::env_list env = {
      virtual_clock, {"TONARELLO_AUDIO", "wav:" + wav}, {"TONARELLO_TRACE", trace}};
  if (std::string(c.program) == "tonarela") {
    pty_session s("/bin/sh", env, 25, 80, "", "", {"-c", command});
    run_road(s);
    EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  } else {
    support::ProcessRequest request;
    request.path = "/bin/sh";
    request.arguments = {"-c", command};
    request.environment.assign(env.begin(), env.end());
    const auto result = support::run_process(request);
    ASSERT_TRUE(result.exited) << support::describe(result);
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  }
  // The whole run's speaker, with nothing else among the samples.
  std::vector<int16_t> samples;
  ASSERT_NO_THROW(samples = support::read_wav(wav));
  EXPECT_EQ(read_file(wav).find("Greensleeves"), std::string::npos);
  EXPECT_EQ(read_file(wav).find("Quennelsworth"), std::string::npos);
  const std::string lines = read_file(trace);
  const bool menu = std::string(c.program) == "tonarela";
  const std::string first = lines.substr(0, lines.find('\n'));
  EXPECT_EQ(first.rfind(std::string("0 ") + (menu ? "opentune" : c.program) + " sound ", 0), 0u)
      << "the trace does not start with the run: " << first;
  if (std::string(c.program) == "tonarela") {
    // Both players appended to the one trace.
    EXPECT_NE(lines.find(" opentune "), std::string::npos);
    EXPECT_NE(lines.find(" exittune "), std::string::npos);
    EXPECT_GT(samples.size(), static_cast<size_t>(130 * support::wav_rate_hz));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedDescriptor,
    ::testing::Values(closed_case{"PlayerWithoutStandardOutput", "opentune", ">&-"},
                      closed_case{"MenuWithoutStandardError", "tonarela", "2>&-"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- where the program lives --------------------------------------------------

struct locate_case {
  const char* name;
  const char* proc_exe;
  std::string exec_path;
  std::string expected;
};

class OwnPath : public ::testing::TestWithParam<locate_case> {};

TEST_P(OwnPath, NeverTheCurrentFolderByDefault) {
  const locate_case& c = GetParam();
  EXPECT_EQ(tonarello::locate_self(c.proc_exe, c.exec_path.empty() ? nullptr : c.exec_path.c_str()),
            c.expected);
}

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? buf : "";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, OwnPath,
    ::testing::Values(locate_case{"TheKernelsLinkFirst", "/proc/self/exe", bin + "/tonarela",
                                  real("/proc/self/exe")},
                      locate_case{"WithoutProcTheExecutedPath", "/nonexistent/exe",
                                  bin + "/tonarela", real(bin + "/tonarela")},
                      locate_case{"WithoutProcAnExecutedPathThatIsGone", "/nonexistent/exe",
                                  "/nonexistent/tonarela", ""},
                      locate_case{"WithoutProcAFolderIsNoProgram", "/nonexistent/exe", "/tmp", ""},
                      locate_case{"WithoutProcNorExecutedPath", "/nonexistent/exe", "", ""},
                      locate_case{"WithoutProcARelativeName", nullptr, "tonarela-not-here", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder with a player planted in it that leaves a mark when it runs.
void plant_player(const std::string& folder, const std::string& mark) {
  const std::string player = folder + "/opentune";
  write_file(player, "#!/bin/sh\necho planted > '" + mark + "'\n");
  chmod(player.c_str(), 0755);
}

TEST(OwnPlace, UnknownRunsNoPlayerAndSaysSoAtTheEnd) {
  // Deeper than PATH_MAX: neither the kernel's link nor the executed path
  // (relative, so made absolute from the folder) can be read.
  Folder dir;
  const std::string mark = dir / "mark";
  const std::string step(200, 'd');
  std::string go = "cd '" + dir.path() + "'";
  std::string make = go;
  for (int i = 0; i < 24; ++i) {
    go += " && cd " + step;
    make += " && mkdir " + step;
    make += " && cd " + step;
  }
  // A copy of tonarela, and beside it, in the very folder it is started in,
  // a planted player and a planted audio module.
  make += " && cp '" + bin + "/tonarela' . && printf '#!/bin/sh\\necho planted > " + mark +
          "\\n' > opentune && chmod 755 opentune && mkdir -p $(dirname " AUDIO_MODULE_RELPATH
          ") && cp '" +
          PLANTED_MODULE + "' " AUDIO_MODULE_RELPATH;
  // bash: dash cannot change to a folder that deep.
  ASSERT_EQ(std::system(("/bin/bash -c \"" + make + "\"").c_str()), 0);
  go += " && ./tonarela";
  // The real clock and the audio device: no tune plays, and no module may be
  // loaded.
  const std::string module_mark = dir / "module-mark";
  pty_session s("/bin/bash", {{"PLANTED_MARK", module_mark}}, 25, 80, "", "", {"-c", go});
  run_road(s);
  ASSERT_TRUE(s.exited());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  EXPECT_NE(access(mark.c_str(), F_OK), 0) << "the planted player ran";
  EXPECT_NE(access(module_mark.c_str(), F_OK), 0) << "the planted module was loaded";
  EXPECT_EQ(s.output().find("Quennelsworth"), std::string::npos) << "a player ran";
  const std::string said =
      "tonarela: cannot tell where this program is installed, so no tune player was run and "
      "no sound played";
  const std::string out = unwrapped(s.output());
  const size_t at = out.find(said);
  ASSERT_NE(at, std::string::npos) << "not said: " << ::testing::PrintToString(out.substr(0, 600));
  EXPECT_EQ(out.find(said, at + 1), std::string::npos) << "said more than once";
  EXPECT_EQ(out.find('\x1b', at), std::string::npos) << "said before the terminal was back";
}

TEST(OwnPlace, ACopyAloneSaysWhatIsMissing) {
  // tonarela copied by itself into a folder: no players beside it, no audio
  // modules where they are looked for. The real clock and the audio device.
  Folder dir;
  const std::string folder = dir / "bin";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(std::system(("cp '" + bin + "/tonarela' '" + folder + "/'").c_str()), 0);
  pty_session s(folder + "/tonarela", {});
  run_road(s);
  ASSERT_TRUE(s.exited());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0);
  const std::string out = unwrapped(s.output());
  const size_t back = out.rfind("\x1b[?25h");
  const std::string players = "tonarela: opentune and exittune were not found in " + real(folder) +
                              ", beside this program, so their tunes were not played.";
  const std::string module = "tonarela: no audio module was found in " + real(dir.path()) +
                             "/lib/tonarello, so this run was silent.";
  for (const std::string& said : {players, module}) {
    const size_t at = out.find(said);
    ASSERT_NE(at, std::string::npos)
        << "not said: " << said << "\nbut: " << ::testing::PrintToString(out.substr(back));
    EXPECT_GT(at, back) << "said before the terminal was back";
  }
  EXPECT_EQ(out.find("no audio device could be opened"), std::string::npos);
}

TEST(OwnPlace, OnlyTheModuleTriedFirstBesideItIsAModuleFound) {
  // tonarela with the PipeWire module alone beside it, under a PipeWire
  // socket that nobody serves: the module was there, and it is the device
  // that could not be opened.
  const std::string module = bin + "/../lib/tonarello/" +
                             tonarello::audio_module_file(tonarello::audio_module_kind::pipewire);
  if (access(module.c_str(), F_OK) != 0) GTEST_SKIP() << "built without the PipeWire module";
  Folder dir;
  for (const char* sub : {"bin", "lib", "lib/tonarello", "run"})
    ASSERT_EQ(mkdir((dir / sub).c_str(), 0700), 0);
  ASSERT_EQ(
      std::system(("cp '" + bin + "/tonarela' '" + dir.path() + "/bin/' && cp '" + module + "' '" +
                   dir.path() + "/lib/tonarello/' && : > '" + dir.path() + "/run/pipewire-0'")
                      .c_str()),
      0);
  pty_session s(dir / "bin/tonarela", {{"XDG_RUNTIME_DIR", dir / "run"}});
  run_road(s);
  ASSERT_TRUE(s.exited());
  const std::string out = unwrapped(s.output());
  EXPECT_NE(out.find("tonarela: no audio device could be opened, so this run was silent."),
            std::string::npos)
      << ::testing::PrintToString(out.substr(out.rfind("\x1b[?25h")));
  EXPECT_EQ(out.find("no audio module was found"), std::string::npos);
}

TEST(OwnPlace, WithoutProcThePlayersAreStillFoundBesideTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding /proc in a mount namespace needs root";
  // Root in a container may lack CAP_SYS_ADMIN, and in a chroot a root
  // that is a mount point.
  if (std::system("/usr/bin/unshare -m /bin/true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare -m does not work here (it needs CAP_SYS_ADMIN, and a root that is a "
                    "mount point, which a chroot's is not)";
  Folder dir;
  const std::string mark = dir / "mark";
  plant_player(dir.path(), mark);
  ASSERT_EQ(mkdir((dir / "lib").c_str(), 0755), 0);
  // As a shell runs it from PATH: by its absolute path, from another folder.
  const std::string go =
      "mount -t tmpfs none /proc && cd '" + dir.path() + "' && exec " + bin + "/tonarela";
  pty_session s("/usr/bin/unshare", {virtual_clock, {"TONARELLO_AUDIO", "none"}}, 25, 80, "", "",
                {"-m", "/bin/sh", "-c", go});
  ASSERT_TRUE(s.wait_for_text("PRESS ANY KEY"));
  EXPECT_TRUE(s.wait_for_text("Quennelsworth")) << "the real player did not run";
  EXPECT_NE(access(mark.c_str(), F_OK), 0) << "the planted player ran";
}

}  // namespace

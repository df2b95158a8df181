// Running the programs for the whole-run figures: a child with its CPU time
// from wait4, a scratch directory, the trace the console writes, and the
// kernel's per-thread counters of a running process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using env_list = std::vector<std::pair<std::string, std::string>>;

int64_t now_ns();

// A directory of its own under /tmp, removed with everything in it unless
// keep_scratch is set (to look at the traces, recordings and logs).
extern bool keep_scratch;

class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Copies a file, keeping it executable.
bool copy_program(const std::string& from, const std::string& to);

struct run_result {
  bool started = false;
  int status = 0;  // waitpid status
  double wall_s = 0;
  double cpu_user_s = 0;
  double cpu_sys_s = 0;
  long voluntary_switches = 0;
  long involuntary_switches = 0;
};

// Runs program (with args) with stdin and stdout on /dev/null (stderr kept) and the
// environment testing_support::program_environment(env) gives.
// Waits for it and takes its own resource use from wait4.
run_result run_with_usage(const std::string& program, const env_list& env,
                          const std::vector<std::string>& args = {});

// One line of the trace: "<ms> <program> <call> [argument]".
struct trace_line {
  double time_ms = 0;
  std::string program;
  std::string call;  // sound, nosound or delay
  long argument = -1;
};
std::vector<trace_line> read_trace(const std::string& path);

// The counters of every thread of a process, summed.
struct thread_counters {
  int threads = 0;
  long voluntary_switches = 0;
  long involuntary_switches = 0;
  long cpu_ticks = 0;  // utime + stime, in clock ticks
};
thread_counters sample_threads(pid_t pid);

// Counts the write calls to the terminal (descriptors 0-2) in a file that
// `strace -f -e trace=write,writev -o FILE` wrote, and the bytes they wrote.
struct write_count {
  long calls = 0;
  long bytes = 0;
  long other_calls = 0;  // to any other descriptor
};
write_count count_strace_writes(const std::string& path);

}  // namespace bench

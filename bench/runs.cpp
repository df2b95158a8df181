/*
 * Runs and observes child processes and reads back the logs they leave. The functions work
 * independently, apart from keep_scratch, which the scratch_dir destructor reads, so it has to be
 * set before the directory object goes away. The log and /proc readers give an empty list or zero
 * counters when their source cannot be opened, which a caller cannot tell from a program that did
 * nothing.
 */
#include "runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "support/child.h"

namespace bench {
namespace {

double seconds(const struct timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Empties the directory depth first, since rmdir only removes an empty one. lstat keeps a symbolic
// link to a directory from being followed: the link is unlinked and its target left alone.
void remove_tree(const std::string& path) {
  if (DIR* d = opendir(path.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = path;
      full += '/';
      full += name;
      struct stat st;
      if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_tree(full);
      else
        unlink(full.c_str());
    }
    closedir(d);
  }
  rmdir(path.c_str());
}

}  // namespace

bool keep_scratch = false;

// Monotonic, so a change of the system's date does not disturb intervals; only differences between
// two values mean anything.
int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

scratch_dir::scratch_dir() {
  // mkdtemp writes the chosen name over the X's, hence a writable array. If it fails, path_ stays
  // empty and the destructor has nothing to remove.
  char pattern[] = "/tmp/tonarello_bench.XXXXXX";
  if (mkdtemp(pattern)) path_ = pattern;
}

scratch_dir::~scratch_dir() {
  if (path_.empty()) return;
  if (keep_scratch)
    std::fprintf(stderr, "kept %s\n", path_.c_str());
  else
    remove_tree(path_);
}

bool copy_program(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  out << in.rdbuf();
  // Closed before the check so that an error in the final flush still shows in good(). An empty
  // source also counts as failure, because inserting no characters sets failbit.
  out.close();
  return out.good() && chmod(to.c_str(), 0755) == 0;
}

run_result run_with_usage(const std::string& program, const env_list& env,
                          const std::vector<std::string>& args) {
  run_result r;
  testing_support::child_request request;
  request.path = program;
  request.args = args;
  request.env = env;
  // Taken before the child starts, so wall_s includes creating the process and loading the
  // program.
  const int64_t start = now_ns();
  const pid_t pid = testing_support::start_child(request).pid;
  if (pid < 0) return r;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  int status = 0;
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  r.started = true;
  r.status = status;
  r.wall_s = static_cast<double>(now_ns() - start) / 1e9;
  r.cpu_user_s = seconds(ru.ru_utime);
  r.cpu_sys_s = seconds(ru.ru_stime);
  r.voluntary_switches = ru.ru_nvcsw;
  r.involuntary_switches = ru.ru_nivcsw;
  return r;
}

std::vector<trace_line> read_trace(const std::string& path) {
  std::vector<trace_line> out;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    trace_line t;
    if (!(words >> t.time_ms >> t.program >> t.call)) continue;
    // A failed conversion can leave 0 in the field, so -1 is put back to keep "no argument" apart
    // from an argument of 0.
    if (!(words >> t.argument)) t.argument = -1;
    out.push_back(t);
  }
  return out;
}

// Sums only the threads alive now. One that ends between two samples takes its counts with it, so
// a difference can come out too low.
thread_counters sample_threads(pid_t pid) {
  thread_counters c;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (!d) return c;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = base + "/" + e->d_name;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      // Matched at the start of the line, because this name is also the tail of
      // "nonvoluntary_ctxt_switches:".
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        c.voluntary_switches += std::atol(line.c_str() + line.find(':') + 1);
      else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        c.involuntary_switches += std::atol(line.c_str() + line.find(':') + 1);
    }
    std::ifstream stat(task + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // Fields after the command name, which may hold blanks: state is field
      // 3, utime 14 and stime 15.
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      std::string field;
      // The text starts two characters after the last ')', as the name may contain one itself. The
      // first word is thus field 3, and the 12th and 13th words are the ones added.
      for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) c.cpu_ticks += std::atol(field.c_str());
    }
    ++c.threads;
  }
  closedir(d);
  return c;
}

write_count count_strace_writes(const std::string& path) {
  write_count w;
  std::ifstream file(path);
  std::map<std::string, int> unfinished_fd;  // pid -> descriptor of a call cut in two
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string pid;
    words >> pid;
    int fd = -1;
    const size_t call = line.find("write");
    if (call == std::string::npos) continue;
    const size_t resumed = line.find("<... write");
    // The first half of a split call has the descriptor, the second the result. With pid 7,
    // "write(1, ... <unfinished ...>" stores 1 under "7"; a later "<... write resumed>) = 2" takes
    // it back and counts one call of 2 bytes. A call that never resumes is not counted.
    if (resumed != std::string::npos) {
      auto it = unfinished_fd.find(pid);
      if (it == unfinished_fd.end()) continue;
      fd = it->second;
      unfinished_fd.erase(it);
    } else {
      const size_t paren = line.find('(', call);
      if (paren == std::string::npos) continue;
      fd = std::atoi(line.c_str() + paren + 1);
      if (line.find("<unfinished ...>") != std::string::npos) {
        unfinished_fd[pid] = fd;
        continue;
      }
    }
    // Searched from the end, since the written data may contain "= " too.
    const size_t equals = line.rfind("= ");
    if (equals == std::string::npos) continue;
    const long result = std::atol(line.c_str() + equals + 2);
    if (fd >= 0 && fd <= 2) {
      ++w.calls;
      // A failed call returns -1: it counts as a call but adds no bytes.
      if (result > 0) w.bytes += result;
    } else {
      ++w.other_calls;
    }
  }
  return w;
}

}  // namespace bench

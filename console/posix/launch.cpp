#include "launch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "program_name.h"

namespace tonarello {

namespace {

bool executable_file(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

}  // namespace

std::string locate_self(const char* proc_exe, const char* exec_path) {
  char buf[PATH_MAX];
  if (proc_exe) {
    const ssize_t n = readlink(proc_exe, buf, sizeof buf);
    // A link that fills the buffer may have been cut short.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/')
      return std::string(buf, static_cast<size_t>(n));
  }
  // Without /proc: the path the program was executed by, which is absolute
  // when a shell found it through PATH. A relative one is made absolute now,
  // from the directory it was started in.
  if (exec_path && *exec_path && realpath(exec_path, buf) && executable_file(buf)) return buf;
  return std::string();
}

namespace {

// The executable's path, worked out once; empty when the program cannot
// tell where it lives.
std::string own_path() {
  static const std::string path =
      // The auxiliary vector holds the name's address as a number.
      locate_self("/proc/self/exe",
                  reinterpret_cast<const char*>(  // NOLINT(performance-no-int-to-ptr)
                      getauxval(AT_EXECFN)));
  return path;
}

}  // namespace

std::string own_directory() {
  const std::string path = own_path();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string own_name() {
  const std::string path = own_path();
  if (!path.empty()) return path.substr(path.rfind('/') + 1);
  // Only for messages: the name the program was started by.
  return program_invocation_short_name && *program_invocation_short_name
             ? program_invocation_short_name
             : "program";
}

bool resolve_beside(const std::string& dir, const char* name, std::string& path) {
  std::string base;
  if (dir.empty() || !program_file_name(name, base)) return false;
  path = dir + "/" + base;
  return executable_file(path.c_str());
}

pid_t start_program(const std::string& path, const std::vector<std::string>& args,
                    const std::string& env_assignment, const std::vector<int>& keep) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed (the audio thread may hold locks).
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const size_t name_len = env_assignment.find('=') + 1;
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (env_assignment.empty() || std::strncmp(*e, env_assignment.c_str(), name_len) != 0)
      envp.push_back(*e);
  if (!env_assignment.empty()) envp.push_back(const_cast<char*>(env_assignment.c_str()));
  envp.push_back(nullptr);

  // A close-on-exec pipe tells a failed exec from a child that ran: it is
  // closed unread by a successful exec and carries errno otherwise.
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) {
    close(report[1]);
    int child_errno = 0;
    ssize_t n;
    do {
      n = read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (pid < 0) return -1;
    if (n > 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    return pid;
  }
  close(report[0]);
  // A player must not play on over the shell once its parent is gone: the
  // kernel tells it, and a parent that died before this point is seen here.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
  for (int fd : keep) fcntl(fd, F_SETFD, 0);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  for (int sig :
       {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGWINCH, SIGTSTP, SIGCONT, SIGPIPE, SIGCHLD, SIGALRM})
    sigaction(sig, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(path.c_str(), argv.data(), envp.data());
  const int failure = errno;
  ssize_t ignored = write(report[1], &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

}  // namespace tonarello

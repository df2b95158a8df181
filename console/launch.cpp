/*
 * Finds executables next to the running one and starts them as child processes. The directory
 * comes from the /proc/self/exe link, and a requested name is reduced to a bare file name before
 * it is joined to a directory and checked. Starting is synchronous up to the exec: the parent
 * blocks on a pipe until the child has either become the new program or reported why it could not.
 */
#include "launch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace tonarello {

std::string own_path() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string own_directory() {
  const std::string path = own_path();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string own_name() {
  const std::string path = own_path();
  return path.empty() ? "program" : path.substr(path.rfind('/') + 1);
}

bool resolve_beside(const std::string& dir, const char* name, std::string& path) {
  if (!name) return false;
  std::string base = name;
  // A name that is only ".exe" has four characters and is kept whole.
  if (base.size() > 4) {
    std::string ext = base.substr(base.size() - 4);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".exe") base.resize(base.size() - 4);
  }
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos)
    return false;
  path = dir + "/" + base;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

pid_t start_program(const std::string& path, const std::vector<std::string>& args,
                    const std::string& env_assignment, const std::vector<int>& keep) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed (the audio thread may hold locks).
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The length takes in the '=', so that replacing "AB=1" drops an inherited "AB=0" but keeps
  // "ABC=0".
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
  const pid_t pid = fork();
  if (pid != 0) {
    // The parent's own write end has to go first, or the read below would never see end of file.
    close(report[1]);
    int child_errno = 0;
    ssize_t n;
    do {
      n = read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (pid < 0) return -1;
    if (n > 0) {
      // The child that failed to exec is reaped here, since the caller gets no pid to wait for.
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    return pid;
  }
  close(report[0]);
  // This clears close-on-exec in the child's descriptor table only; the parent's flags stay as
  // they were.
  for (int fd : keep) fcntl(fd, F_SETFD, 0);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  // Ignored signals and the blocked mask survive an exec, so both are reset for the new program.
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGWINCH, SIGTSTP, SIGCONT, SIGPIPE})
    sigaction(sig, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(path.c_str(), argv.data(), envp.data());
  const int failure = errno;
  ssize_t ignored = write(report[1], &failure, sizeof failure);
  (void)ignored;
  // _exit runs no exit handlers and flushes no stdio buffers copied from the parent.
  _exit(127);
}

}  // namespace tonarello

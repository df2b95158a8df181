#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testing_support {
namespace {

// The result points into the given strings, so they must outlive it and stay unchanged until exec.
// The closing null is the end marker execve needs.
std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ssize_t read_no_eintr(int fd, void* buffer, size_t size) {
  ssize_t got = -1;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

pid_t wait_no_eintr(pid_t pid, int& status) {
  pid_t got = -1;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

// After fork only async-signal-safe calls: everything below works on what
// the parent built.
struct exec_plan {
  // A reference and raw pointers are enough: the child has its own copy of the parent's memory
  // from the fork.
  const child_request& request;
  char* const* argv;
  char* const* envp;
  int status_fd;  // close-on-exec; carries errno back if exec fails
  int gate_fd;    // -1, or held until the parent closes its end
};

[[noreturn]] void fail_in_child(int status_fd) {
  // Saved first, since write may itself change errno.
  const int error = errno;
  const ssize_t written = write(status_fd, &error, sizeof error);
  (void)written;
  // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
  // otherwise run or be flushed twice.
  _exit(127);
}

[[noreturn]] void exec_program(const exec_plan& plan) {
  execve(plan.request.path.c_str(), plan.argv, plan.envp);
  fail_in_child(plan.status_fd);
}

// Leads the terminal's session as a shell would: hands the terminal to the
// program's group, waits, then ends the same way the program ended.
[[noreturn]] void stand_in_shell(const exec_plan& plan) {
  // Calling tcsetpgrp from a background group raises SIGTTOU, which would stop the caller. Both
  // processes may be in that position, so it is ignored before the fork.
  signal(SIGTTOU, SIG_IGN);
  const pid_t job = fork();
  if (job < 0) fail_in_child(plan.status_fd);
  if (job == 0) {
    setpgid(0, 0);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    // An ignored signal stays ignored across exec, so the program would inherit it.
    signal(SIGTTOU, SIG_DFL);
    exec_program(plan);
  }
  // Only the job's exec may keep the parent waiting on the status pipe.
  close(plan.status_fd);
  setpgid(job, job);
  tcsetpgrp(STDIN_FILENO, job);
  int status = 0;
  while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    kill(getpid(), WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
}

// Puts fd on target; -1 opens /dev/null there, same_as_ours leaves it.
bool place(int fd, int target) {
  if (fd == same_as_ours) return true;
  if (fd == null_device) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return false;
    // With target closed beforehand, open may return that very number; closing it as a spare would
    // undo the work.
    if (null_fd == target) return true;
    const bool ok = dup2(null_fd, target) == target;
    close(null_fd);
    return ok;
  }
  return fd == target || dup2(fd, target) == target;
}

[[noreturn]] void run_child(const exec_plan& plan) {
  const child_request& request = plan.request;
  // An ignored SIGPIPE and a blocked signal mask both survive exec, so they are reset here.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (request.terminal_fd >= 0) {
    // The order matters: a process must lead a session before it can take a controlling terminal.
    if (setsid() < 0 || ioctl(request.terminal_fd, TIOCSCTTY, 0) != 0)
      fail_in_child(plan.status_fd);
    for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      if (!place(request.terminal_fd, target)) fail_in_child(plan.status_fd);
    // The original is a spare once copied, unless it is itself one of descriptors 0 to 2.
    if (request.terminal_fd > STDERR_FILENO) close(request.terminal_fd);
  } else {
    if (request.own_group) setpgid(0, 0);
    if (!place(request.stdin_fd, STDIN_FILENO) || !place(request.stdout_fd, STDOUT_FILENO) ||
        !place(request.stderr_fd, STDERR_FILENO))
      fail_in_child(plan.status_fd);
  }
  if (plan.gate_fd >= 0) {
    // Nothing is ever written to the gate: read returns 0 when the parent closes its end.
    char byte = 0;
    while (read(plan.gate_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(plan.gate_fd);
  }
  if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0) fail_in_child(plan.status_fd);
  if (request.terminal_fd >= 0 && request.job_control) stand_in_shell(plan);
  exec_program(plan);
}

}  // namespace

std::vector<std::string> program_environment(const env_list& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    bool drop =
        s.rfind("TONARELLO_", 0) == 0 || s.rfind("COLORTERM=", 0) == 0 || s.rfind("TERM=", 0) == 0;
    // The "=" keeps the match to whole names: an env entry TERM does not drop TERMINFO.
    for (const auto& kv : env) drop = drop || s.rfind(kv.first + "=", 0) == 0;
    if (!drop) out.push_back(s);
  }
  bool term_given = false;
  for (const auto& kv : env) term_given = term_given || kv.first == "TERM";
  if (!term_given) out.emplace_back("TERM=xterm-256color");
  for (const auto& kv : env) out.push_back(kv.first + "=" + kv.second);
  return out;
}

std::string find_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t from = 0;
  for (;;) {
    const size_t colon = dirs.find(':', from);
    // The last entry has no colon after it and runs to the end of the string. For "/a::/b" the
    // entries are "/a", "" and "/b".
    std::string file = dirs.substr(from, colon == std::string::npos ? colon : colon - from);
    // An empty entry is the current directory.
    if (file.empty()) file = ".";
    file += '/';
    file += name;
    struct stat st {};
    // Directories can pass the X_OK check too, hence the test for a regular file.
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
      return file;
    if (colon == std::string::npos) return name;
    from = colon + 1;
  }
}

started_child start_child(const child_request& request) {
  started_child result;
  // Built before fork: setenv and malloc are not async-signal-safe.
  std::vector<std::string> arg_strings = {request.path.substr(request.path.rfind('/') + 1)};
  arg_strings.insert(arg_strings.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_strings = program_environment(request.env);
  const std::vector<char*> argv = c_array(arg_strings);
  const std::vector<char*> envp = c_array(env_strings);

  int status_pipe[2] = {-1, -1};
  int gate[2] = {-1, -1};
  const auto close_all = [&] {
    for (const int fd : {status_pipe[0], status_pipe[1], gate[0], gate[1]})
      if (fd >= 0) close(fd);
  };
  // If the second pipe fails, the first is already open; close_all skips the descriptors still at
  // -1.
  if (pipe2(status_pipe, O_CLOEXEC) != 0 || (request.before_start && pipe2(gate, O_CLOEXEC) != 0)) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    close_all();
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    result.error = std::string("fork: ") + std::strerror(errno);
    close_all();
    return result;
  }
  if (pid == 0) {
    close(status_pipe[0]);
    // A write end left open in the child would keep its own read of the gate from ever ending.
    if (gate[1] >= 0) close(gate[1]);
    run_child(exec_plan{request, argv.data(), envp.data(), status_pipe[1], gate[0]});
  }
  // Must come before the read below, which reaches end of file only when no write end is left
  // open.
  close(status_pipe[1]);
  if (request.before_start) {
    close(gate[0]);
    request.before_start(pid);
    close(gate[1]);
  }
  // The pipe closes by itself on a successful exec; a failed one sends errno.
  int exec_error = 0;
  const ssize_t got = read_no_eintr(status_pipe[0], &exec_error, sizeof exec_error);
  close(status_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    // The child exits after reporting, so this wait is short and leaves no zombie.
    wait_no_eintr(pid, status);
    result.error = request.path + ": " + std::strerror(exec_error);
    return result;
  }
  result.pid = pid;
  return result;
}

}  // namespace testing_support

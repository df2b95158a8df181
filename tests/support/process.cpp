#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
};

bool open_pipe(Pipe& pipe_fds) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe_fds.read_fd = fds[0];
  pipe_fds.write_fd = fds[1];
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void close_pipe(Pipe& pipe_fds) {
  close_fd(pipe_fds.read_fd);
  close_fd(pipe_fds.write_fd);
}

// The child's environment is built before fork: after fork only
// async-signal-safe calls are allowed, and setenv is not one of them.
std::vector<std::string> child_environment(const ProcessRequest& request) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    bool replaced = false;
    for (const auto& extra : request.environment) replaced = replaced || extra.first == name;
    if (!replaced) result.push_back(variable);
  }
  for (const auto& extra : request.environment) result.push_back(extra.first + "=" + extra.second);
  return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

[[noreturn]] void exec_child(const ProcessRequest& request, char* const* argv, char* const* envp,
                             const Pipe& out, const Pipe& err, const Pipe& status) {
  // Own process group, so that a timeout can take down whatever it started.
  setpgid(0, 0);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  const int null_fd = open("/dev/null", O_RDONLY);
  bool ok = null_fd >= 0 && dup2(null_fd, STDIN_FILENO) >= 0 &&
            dup2(out.write_fd, STDOUT_FILENO) >= 0 && dup2(err.write_fd, STDERR_FILENO) >= 0;
  if (ok && !request.working_directory.empty()) ok = chdir(request.working_directory.c_str()) == 0;
  if (ok) execve(request.path.c_str(), argv, envp);
  // Only reached on failure: tell the parent why through the status pipe,
  // which closes by itself on a successful exec.
  const int error = errno;
  ssize_t written = write(status.write_fd, &error, sizeof error);
  (void)written;
  _exit(127);
}

void record_wait_status(int wait_status, ProcessResult& result) {
  if (WIFEXITED(wait_status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.term_signal = WTERMSIG(wait_status);
  }
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

pid_t wait_no_eintr(pid_t pid, int& wait_status, int options) {
  pid_t got = -1;
  do {
    got = waitpid(pid, &wait_status, options);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

ProcessResult run_process(const ProcessRequest& request) {
  ProcessResult result;
  std::vector<std::string> argv_strings{request.path};
  argv_strings.insert(argv_strings.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> env_strings = child_environment(request);
  const std::vector<char*> argv = pointers(argv_strings);
  const std::vector<char*> envp = pointers(env_strings);

  Pipe out;
  Pipe err;
  Pipe status;
  if (!open_pipe(out) || !open_pipe(err) || !open_pipe(status)) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    close_pipe(out);
    close_pipe(err);
    close_pipe(status);
    return result;
  }

  const Clock::time_point deadline = Clock::now() + request.timeout;
  const pid_t pid = fork();
  if (pid < 0) {
    result.error = std::string("fork: ") + std::strerror(errno);
    close_pipe(out);
    close_pipe(err);
    close_pipe(status);
    return result;
  }
  if (pid == 0) exec_child(request, argv.data(), envp.data(), out, err, status);

  setpgid(pid, pid);  // also here, so that no kill can come before the child's own call
  close_fd(out.write_fd);
  close_fd(err.write_fd);
  close_fd(status.write_fd);

  int exec_error = 0;
  ssize_t got = -1;
  do {
    got = read(status.read_fd, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close_fd(status.read_fd);
  int wait_status = 0;
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    wait_no_eintr(pid, wait_status, 0);
    close_pipe(out);
    close_pipe(err);
    result.error = request.path + ": " + std::strerror(exec_error);
    return result;
  }
  result.started = true;

  struct Stream {
    int& fd;
    std::string& text;
  };
  Stream streams[] = {{out.read_fd, result.stdout_text}, {err.read_fd, result.stderr_text}};
  while ((out.read_fd >= 0 || err.read_fd >= 0) && !result.timed_out) {
    pollfd fds[2] = {{out.read_fd, POLLIN, 0}, {err.read_fd, POLLIN, 0}};
    const int ready = poll(fds, 2, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(streams[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        streams[i].text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(streams[i].fd);
      }
    }
  }

  // Both pipes closed: the program is ending or about to; poll for it, since
  // a blocking wait could not honour the deadline.
  while (!result.timed_out) {
    const pid_t done = wait_no_eintr(pid, wait_status, WNOHANG);
    if (done == pid) {
      record_wait_status(wait_status, result);
      return result;
    }
    if (done < 0) {
      result.error = std::string("waitpid: ") + std::strerror(errno);
      return result;
    }
    if (remaining_ms(deadline) == 0) {
      result.timed_out = true;
      break;
    }
    const timespec pause{0, 2'000'000};
    nanosleep(&pause, nullptr);
  }

  kill(-pid, SIGKILL);
  close_pipe(out);
  close_pipe(err);
  if (wait_no_eintr(pid, wait_status, 0) == pid) record_wait_status(wait_status, result);
  return result;
}

std::string describe(const ProcessResult& result) {
  std::string text;
  if (!result.started) {
    text = "not started: " + result.error;
  } else if (result.timed_out) {
    text = "killed at the timeout";
  } else if (result.exited) {
    text = "exit status " + std::to_string(result.exit_status);
  } else {
    text = "ended by signal " + std::to_string(result.term_signal) + " (" +
           strsignal(result.term_signal) + ")";
  }
  if (!result.stderr_text.empty()) {
    constexpr std::size_t shown = 2000;
    text += "; stderr: " + result.stderr_text.substr(0, shown);
    if (result.stderr_text.size() > shown) text += "...";
  }
  return text;
}

}  // namespace support

/*
 * Runs one child program under a deadline and gathers what it writes. run_process hands the write
 * ends of two pipes to start_child, drains the read ends with poll until both reach end of file,
 * then polls waitpid for the exit. One deadline, fixed before the start, covers both phases, and
 * missing it leads to the group kill at the end. describe turns the result into text.
 */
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

#include "support/child.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
};

// O_CLOEXEC keeps both ends from staying open across an exec, where a stray write end would hold
// back the end of file that run_process waits for.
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

void record_wait_status(int wait_status, ProcessResult& result) {
  if (WIFEXITED(wait_status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.term_signal = WTERMSIG(wait_status);
  }
}

// Clamped at 0 because a negative timeout would make poll wait forever. Fractions are cut off, so
// 0.9 ms left already counts as 0.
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
  Pipe out;
  Pipe err;
  if (!open_pipe(out) || !open_pipe(err)) {
    // The message is built before the closes, which could overwrite errno.
    result.error = std::string("pipe: ") + std::strerror(errno);
    close_pipe(out);
    close_pipe(err);
    return result;
  }

  const Clock::time_point deadline = Clock::now() + request.timeout;
  testing_support::child_request child;
  child.path = request.path;
  child.args = request.arguments;
  child.env = request.environment;
  child.cwd = request.working_directory;
  child.stdout_fd = out.write_fd;
  child.stderr_fd = err.write_fd;
  const testing_support::started_child started = testing_support::start_child(child);
  // The parent's write ends must go, or the reads below would never see end of file, even after
  // the child has exited.
  close_fd(out.write_fd);
  close_fd(err.write_fd);
  if (started.pid < 0) {
    close_pipe(out);
    close_pipe(err);
    result.error = started.error;
    return result;
  }
  const pid_t pid = started.pid;
  result.started = true;
  int wait_status = 0;

  // fd is a reference, so closing a stream sets out.read_fd or err.read_fd to -1. That ends the
  // loop once both are closed, and until then poll skips the negative entry.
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
      // Testing revents for anything, not just POLLIN, also catches a bare hang-up; the read then
      // returns 0 and the stream is closed.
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

  // Reached only on a timeout. The negative pid addresses the whole process group, and after
  // SIGKILL the blocking wait can reap the child and record how it died. Output collected so far
  // stays in the result.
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
    // Tested before the exit and signal cases, since a timed-out run normally has a recorded
    // signal as well.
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

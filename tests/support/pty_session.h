// A program run in a pseudo-terminal with libvterm as the terminal: the
// tests type keys, wait for the program to settle, and read back cells with
// their colours and the cursor, as a user's terminal would show them.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace testing_support {

using env_list = std::vector<std::pair<std::string, std::string>>;

struct shown_cell {
  std::string ch;  // UTF-8; " " for an empty cell
  int fg = -1;     // PC colour number 0-15, -1 the terminal's default
  int bg = -1;     // PC colour number 0-7 (8-15 if bright), -1 default
  // Colours given as RGB (24-bit SGR) instead, as 0xRRGGBB; -1 otherwise.
  long fg_rgb = -1;
  long bg_rgb = -1;
};

class pty_session {
 public:
  // Starts program in a new pty of the given size. The environment is the
  // test's own without any TONARELLO_ or COLORTERM variable, plus env.
  // prefill is fed to the terminal before the program starts (to leave a
  // prompt and a cursor position behind, as a shell would).
  // With job_control, a stand-in shell leads the terminal's session and the
  // program runs in a foreground process group of its own, so that Ctrl-Z
  // stops it as it would at a prompt; program_pid() is then the program's.
  pty_session(const std::string& program, const env_list& env, int rows = 25, int cols = 80,
              const std::string& prefill = "", const std::string& cwd = "",
              const std::vector<std::string>& args = {}, bool job_control = false);
  ~pty_session();
  pty_session(const pty_session&) = delete;
  pty_session& operator=(const pty_session&) = delete;

  // Types bytes. Ending in Esc, it returns once the program has taken the
  // Esc as a key of its own (see let_escape_stand_alone).
  void send(const std::string& bytes);
  // Pumps output until nothing came for quiet_ms and no process of the
  // program's tree is running; false if that takes longer than timeout_ms.
  bool settle(int quiet_ms = 60, int timeout_ms = 10000);
  // Pumps output until the program ends; false on timeout.
  bool wait_exit(int timeout_ms = 10000);
  bool exited() const { return exited_; }
  int exit_status() const { return status_; }  // waitpid status
  pid_t pid() const { return pid_; }
  // The program itself (not the stand-in shell, with job control).
  pid_t program_pid() const;
  int master_fd() const { return master_; }

  // 1-based column and row, like the programs'.
  shown_cell cell(int col, int row) const;
  std::string row_text(int row) const;  // the whole row, trailing blanks kept
  std::string text(int col, int row, int length) const;
  int cursor_col() const;  // 1-based
  int cursor_row() const;
  const std::string& output() const { return output_; }
  size_t write_calls() const { return reads_; }

  void resize(int rows, int cols);
  // Closes the terminal's side, as when a terminal window is closed, and
  // waits for the program to end; false on timeout.
  bool hang_up(int timeout_ms = 3000);
  // The program tree's pids, the program first.
  std::vector<pid_t> tree() const;

 private:
  void pump(int timeout_ms);
  void let_escape_stand_alone();
  static void reply(const char* bytes, size_t len, void* self);

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  int rows_ = 25;
  int cols_ = 80;
  std::string output_;
  size_t reads_ = 0;
};

// What a program under test starts with: this process's environment without
// any TONARELLO_, COLORTERM or TERM variable nor any that env sets, TERM for
// an xterm unless env gives one, then env.
std::vector<std::string> program_environment(const env_list& env);
// A null-terminated argv/envp array over strings that outlive it.
std::vector<char*> c_array(std::vector<std::string>& strings);

// PC colour number for an ANSI palette index (the two orders swap red and
// blue), -1 stays -1.
int pc_from_ansi(int index);

}  // namespace testing_support

// A program run in a pseudo-terminal with libvterm as the terminal: the
// tests type keys, wait for the program to settle, and read back cells with
// their colours and the cursor, as a user's terminal would show them.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"

struct VTerm;
struct VTermScreen;

namespace testing_support {

struct shown_cell {
  std::string ch;  // UTF-8; " " for an empty cell
  int fg = -1;     // PC colour number 0-15, -1 the terminal's default
  int bg = -1;     // PC colour number 0-7 (8-15 if bright), -1 default
  // Colours given as RGB (24-bit SGR) instead, as 0xRRGGBB; -1 otherwise.
  long fg_rgb = -1;
  long bg_rgb = -1;
};

// How the test terminal behaves beyond what libvterm does.
struct terminal_traits {
  // Keys typed before the program starts, as into a shell busy with the
  // command before it: in the tty's queue (and echoed) when it starts.
  std::string typeahead;
  // Answers to the program's questions (cursor position, device
  // attributes, keyboard flags) come this much later.
  int reply_delay_ms = 0;
  // Speaks the progressive keyboard protocol: answers CSI ? u with the
  // flags in effect and keeps the stack of flags that CSI > u pushes and
  // CSI < u pops. The keys typed are still what the test sends.
  bool keyboard_protocol = false;
  // Answers the primary device attributes with these bytes instead of
  // libvterm's own (xterm's list of everything it can do is 35 bytes).
  std::string device_attributes;
  // Answers at all; a terminal that does not leaves every question open.
  bool answers = true;
  // Sends each answer in two parts, as a slow link may: the first
  // split_at bytes, then the rest split_ms later (0: whole).
  size_t split_at = 0;
  int split_ms = 0;
  // Answers every question a second time, this much after the first
  // (negative: once), as a terminal behind a multiplexer that also
  // answers may.
  int again_ms = -1;
};

class pty_session {
 public:
  // Starts program in a new pty of the given size, with the environment
  // program_environment(env) gives; throws if it cannot start.
  // prefill is fed to the terminal before the program starts (to leave a
  // prompt and a cursor position behind, as a shell would).
  // With job_control, a stand-in shell leads the terminal's session and the
  // program runs in a foreground process group of its own, so that Ctrl-Z
  // stops it as it would at a prompt; program_pid() is then the program's.
  pty_session(const std::string& program, const env_list& env, int rows = 25, int cols = 80,
              const std::string& prefill = "", const std::string& cwd = "",
              const std::vector<std::string>& args = {}, bool job_control = false,
              const terminal_traits& traits = {});
  ~pty_session();
  pty_session(const pty_session&) = delete;
  pty_session& operator=(const pty_session&) = delete;

  // Types bytes. Ending in Esc, it returns once the program has taken the
  // Esc as a key of its own (see let_escape_stand_alone).
  void send(const std::string& bytes);
  // Types bytes at once, as they are: nothing waits for an Esc among them.
  void type(const std::string& bytes);
  // Pumps output (and due answers) for ms, whatever the program does.
  void pump_for(int ms);
  // Pumps output until nothing came for quiet_ms and no process of the
  // program's tree is running; false if that takes longer than timeout_ms.
  bool settle(int quiet_ms = 60, int timeout_ms = 10000);
  // Pumps output until the program ends; false on timeout.
  bool wait_exit(int timeout_ms = 10000);
  // Whether text stands anywhere on the screen.
  bool shows(const std::string& text) const;
  // Pumps output until text stands on the screen; false if the program
  // ends or timeout_ms passes first.
  bool wait_for_text(const std::string& text, int timeout_ms = 5000);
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

  // The keyboard protocol's flags in effect (0 with nothing pushed) and
  // how many entries its stack holds.
  int keyboard_flags() const { return keyboard_stack_.empty() ? 0 : keyboard_stack_.back(); }
  size_t keyboard_stack_depth() const { return keyboard_stack_.size(); }
  // A DEC private mode as set by CSI ? n h / l and saved and restored by
  // CSI ? n s / r: 1 set, 0 reset, -1 never touched.
  int private_mode(int mode) const;
  // Whatever waits in the tty's input queue, read through a descriptor of
  // our own with line editing off (so that a line without Enter shows too).
  std::string unread_input() const;

  void resize(int rows, int cols);
  // Closes the terminal's side, as when a terminal window is closed, and
  // waits for the program to end; false on timeout.
  bool hang_up(int timeout_ms = 3000);
  // The program tree's pids, the program first.
  std::vector<pid_t> tree() const;

 private:
  void pump(int timeout_ms);
  void let_escape_stand_alone();
  bool write_keys(const std::string& bytes, int pump_ms);
  void queue_typeahead();
  static void reply(const char* bytes, size_t len, void* self);
  void answer(const std::string& given);
  // Sends bytes to the program after delay_ms (0: now), in its two parts
  // where the terminal splits its answers.
  void answer_after(const std::string& bytes, int delay_ms);
  void hold_back(int64_t due_ms, const std::string& bytes);
  void send_due_answers();
  // The program's output into the terminal, with the sequences libvterm
  // does not know acted on in their place in the stream.
  void show(const char* bytes, size_t len);
  void control_sequence(const std::string& body, char final);

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  int rows_ = 25;
  int cols_ = 80;
  std::string output_;
  terminal_traits traits_;
  // Answers held back (reply_delay_ms, split_ms, again_ms): when each is
  // due, and its bytes, in the order they are due.
  std::vector<std::pair<int64_t, std::string>> delayed_;
  // The control sequence being read from the output, from its CSI on.
  bool in_escape_ = false;
  bool in_csi_ = false;
  std::string csi_body_;
  std::vector<int> keyboard_stack_;
  std::vector<std::pair<int, int>> private_modes_;  // mode, value
  std::vector<std::pair<int, int>> saved_modes_;
};

// PC colour number for an ANSI palette index (the two orders swap red and
// blue), -1 stays -1.
int pc_from_ansi(int index);

// The modes a new pty starts with, which is what a program run in a session
// finds: read from a pty of its own, since the session's may already be the
// program's by the time a test reads it.
struct termios fresh_pty_modes();

// A process's state letter (R, S, T, Z...) and parent, from /proc; false
// once it is gone.
bool proc_stat(pid_t pid, char& state, pid_t& ppid);
// Its state letter alone: '-' once it is gone.
char process_state(pid_t pid);

// What the terminal was sent, with the line ends that break a notice for
// the terminal's width read as the blanks they stand for.
std::string unwrapped(const std::string& output);

}  // namespace testing_support

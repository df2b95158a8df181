/*
 * Runs a program on a pseudo-terminal and feeds what it writes to a libvterm screen, which tests
 * then read cell by cell, counting from 1. Everything moves through pump: it sends answers that
 * have come due, reads the master into output_ and the emulator, and reaps the child once it ends.
 * The waiting methods are loops around it with a deadline. The emulator's replies and the keyboard
 * protocol's answers share one path back to the program, where they can be delayed, split or
 * repeated. Once hang_up has closed the master, pump returns at once, so hang_up does its own
 * reaping.
 */
#include "pty_session.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

// Monotonic time, so setting the system clock cannot stretch or cut short a deadline.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The command name stands in parentheses and may itself hold blanks or a ')', so the fields are
// counted from the last ')'. "42 (a) b) S 7" gives state S and parent 7. False when the process is
// gone.
bool proc_stat(pid_t pid, char& state, pid_t& ppid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  rest >> state >> ppid;
  return true;
}

char process_state(pid_t pid) {
  char state = 0;
  pid_t ppid = 0;
  return proc_stat(pid, state, ppid) ? state : '-';
}

// ANSI numbers red 1 and blue 4, the PC the other way round, so the table swaps bits 0 and 2 and
// keeps the bright bit: 12 becomes 8 | swap[4] = 9, light blue. A negative index stays -1.
int pc_from_ansi(int index) {
  static const int swap[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  if (index < 0) return -1;
  return (index & 8) | swap[index & 7];
}

pty_session::pty_session(const std::string& program, const env_list& env, int rows, int cols,
                         const std::string& prefill, const std::string& cwd,
                         const std::vector<std::string>& args, bool job_control,
                         const terminal_traits& traits)
    : rows_(rows), cols_(cols), traits_(traits) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_reset(screen_, 1);
  vterm_output_set_callback(vt_, &pty_session::reply, this);
  // The prefill goes to the emulator alone: it is on the screen before the program starts, but not
  // in output_.
  if (!prefill.empty()) show(prefill.data(), prefill.size());

  struct winsize ws = {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  // The terminal's side stays here: a program holding it open would never
  // see the hang-up when a test closes it.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  // pump reads until nothing is left and write_keys relies on EAGAIN when the queue is full; on a
  // blocking descriptor both would hang.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

  child_request request;
  request.path = program;
  request.args = args;
  request.env = env;
  request.cwd = cwd;
  request.terminal_fd = slave;
  request.job_control = job_control;
  request.before_start = [this](pid_t pid) {
    // Needed before the typeahead, since queue_typeahead pumps and pump waits on pid_.
    pid_ = pid;
    queue_typeahead();
  };
  const started_child started = start_child(request);
  // With this copy closed, only the child's side keeps the slave open, so the master can report
  // when the last user of it is gone.
  close(slave);
  // The destructor does not run for a constructor that throws, so the master and the emulator are
  // released here.
  if (started.pid < 0) {
    close(master_);
    vterm_free(vt_);
    throw std::runtime_error("cannot start " + started.error);
  }
  pid_ = started.pid;
}

// Types the keys typed ahead while the program has not started yet.
void pty_session::queue_typeahead() {
  if (traits_.typeahead.empty()) return;
  send(traits_.typeahead);
  // The line discipline echoes a key once it has queued it: with the echo
  // of the last keys back (those after the last control character, which
  // echoes otherwise), every key waits in the queue.
  const std::string& keys = traits_.typeahead;
  const size_t last_control = keys.find_last_of("\r\n\t");
  const std::string last = last_control == std::string::npos ? keys : keys.substr(last_control + 1);
  // A terminal with echo off never shows the keys, so the wait ends after three seconds
  // regardless.
  const int64_t give_up = now_ms() + 3000;
  while (!last.empty() && output_.find(last) == std::string::npos && now_ms() < give_up) pump(5);
  // Keys that end in a control character leave no echo to look for; a short fixed wait takes its
  // place.
  if (last.empty()) pump(20);
}

pty_session::~pty_session() {
  if (!exited_ && pid_ > 0) {
    // tree() is complete before the first kill. Looked up later, the children of a killed parent
    // would have a new parent and be missed.
    for (pid_t p : tree()) kill(p, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (vt_) vterm_free(vt_);
}

void pty_session::reply(const char* bytes, size_t len, void* self) {
  static_cast<pty_session*>(self)->answer(std::string(bytes, len));
}

void pty_session::answer(const std::string& given) {
  // Matches a reply such as "\x1b[?1;2c", which the traits may replace with another terminal's.
  // Keyboard answers end in 'u' and pass unchanged.
  const bool device_attributes =
      given.size() > 3 && given.compare(0, 3, "\x1b[?") == 0 && given.back() == 'c';
  const std::string& bytes =
      device_attributes && !traits_.device_attributes.empty() ? traits_.device_attributes : given;
  if (!traits_.answers) return;
  answer_after(bytes, traits_.reply_delay_ms);
  // A second copy of the same answer, again_ms after the first; a negative value means none.
  if (traits_.again_ms >= 0) answer_after(bytes, traits_.reply_delay_ms + traits_.again_ms);
}

void pty_session::answer_after(const std::string& bytes, int delay_ms) {
  const int64_t due = now_ms() + delay_ms;
  // With split_at 2, "\x1b[?1;2c" goes out as "\x1b[" and, split_ms later, "?1;2c". A split at or
  // past the end leaves the answer whole. Both halves are queued even without a delay, so a later
  // pump sends them.
  if (traits_.split_at > 0 && traits_.split_at < bytes.size()) {
    hold_back(due, bytes.substr(0, traits_.split_at));
    hold_back(due + traits_.split_ms, bytes.substr(traits_.split_at));
  } else if (delay_ms > 0) {
    hold_back(due, bytes);
  } else if (master_ >= 0) {
    ssize_t ignored = write(master_, bytes.data(), bytes.size());
    (void)ignored;
  }
}

void pty_session::hold_back(int64_t due_ms, const std::string& bytes) {
  // Kept in order of due time, equal times in order of arrival; pump and send_due_answers look
  // only at the front.
  auto at = delayed_.begin();
  while (at != delayed_.end() && at->first <= due_ms) ++at;
  delayed_.emplace(at, due_ms, bytes);
}

void pty_session::send_due_answers() {
  const int64_t now = now_ms();
  while (!delayed_.empty() && delayed_.front().first <= now) {
    if (master_ >= 0) {
      ssize_t ignored =
          write(master_, delayed_.front().second.data(), delayed_.front().second.size());
      (void)ignored;
    }
    delayed_.erase(delayed_.begin());
  }
}

// Passes every byte to the emulator and picks out control sequences on the way. For
// "ab\x1b[?25lcd" the emulator gets everything through 'l', then control_sequence gets "?25" and
// 'l', and "cd" follows. The parsing state lives in members, because a sequence may be cut between
// two reads.
void pty_session::show(const char* bytes, size_t len) {
  size_t shown = 0;
  for (size_t i = 0; i < len; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (in_csi_) {
      if (byte >= 0x20 && byte <= 0x3F) {
        // A longer body is cut at 64 characters, but its end is still recognised.
        if (csi_body_.size() < 64) csi_body_ += static_cast<char>(byte);
        continue;
      }
      in_csi_ = false;
      if (byte >= 0x40 && byte <= 0x7E) {
        // What came before is shown first, so that answers keep their order.
        vterm_input_write(vt_, bytes + shown, i + 1 - shown);
        shown = i + 1;
        control_sequence(csi_body_, static_cast<char>(byte));
      }
    } else if (in_escape_) {
      in_escape_ = false;
      if (byte == '[') {
        in_csi_ = true;
        csi_body_.clear();
      }
    } else if (byte == 0x1B) {
      in_escape_ = true;
    }
  }
  if (shown < len) vterm_input_write(vt_, bytes + shown, len - shown);
}

namespace {

// An empty field counts as -1: "1;;25" gives 1, -1, 25. The last field is always added, so the
// result is never empty and control_sequence may take its front.
std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  int value = -1;
  for (const char ch : text) {
    if (ch >= '0' && ch <= '9') {
      value = (value < 0 ? 0 : value * 10) + (ch - '0');
    } else if (ch == ';') {
      out.push_back(value);
      value = -1;
    }
  }
  out.push_back(value);
  return out;
}

// Finds a mode's value or adds it as -1, not yet known. The reference holds only until the same
// list grows; control_sequence keeps one into private_modes_ while it extends saved_modes_, a
// separate list.
int& mode_slot(std::vector<std::pair<int, int>>& modes, int mode) {
  for (auto& entry : modes)
    if (entry.first == mode) return entry.second;
  modes.emplace_back(mode, -1);
  return modes.back().second;
}

}  // namespace

void pty_session::control_sequence(const std::string& body, char final) {
  if (!body.empty() && body[0] == '?' &&
      (final == 'h' || final == 'l' || final == 's' || final == 'r')) {
    // One sequence may name several modes: "?1049;25" with 'h' turns on both. 's' saves the
    // present value and 'r' brings it back, which is -1 for a mode never saved.
    for (const int mode : numbers(body.substr(1))) {
      if (mode < 0) continue;
      int& value = mode_slot(private_modes_, mode);
      if (final == 'h' || final == 'l') {
        value = final == 'h' ? 1 : 0;
      } else if (final == 's') {
        mode_slot(saved_modes_, mode) = value;
      } else {
        value = mode_slot(saved_modes_, mode);
      }
    }
    return;
  }
  if (!traits_.keyboard_protocol || final != 'u' || body.empty()) return;
  // The number after the leading sign, -1 if absent: a push without one pushes 0, a pop without
  // one removes one entry.
  const int n = numbers(body.substr(1)).front();
  if (body == "?") {
    answer("\x1b[?" + std::to_string(keyboard_flags()) + "u");
  } else if (body[0] == '>') {
    if (keyboard_stack_.size() < 16) keyboard_stack_.push_back(n < 0 ? 0 : n);
  } else if (body[0] == '<') {
    for (int i = 0; i < (n < 0 ? 1 : n) && !keyboard_stack_.empty(); ++i)
      keyboard_stack_.pop_back();
  }
}

int pty_session::private_mode(int mode) const {
  for (const auto& entry : private_modes_)
    if (entry.first == mode) return entry.second;
  return -1;
}

// Takes the waiting keys off the queue through a second opening of the slave, so the program will
// not see them afterwards. Failures come back as text in angle brackets.
std::string pty_session::unread_input() const {
  const char* name = ptsname(master_);
  if (!name) return "<no slave name>";
  const int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave < 0) return std::string("<cannot open ") + name + ">";
  struct termios modes = {};
  tcgetattr(slave, &modes);
  struct termios unbuffered = modes;
  // In canonical mode a line without its Enter could not be read. VMIN and VTIME of 0 make read
  // return at once when the queue is empty.
  unbuffered.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  unbuffered.c_cc[VMIN] = 0;
  unbuffered.c_cc[VTIME] = 0;
  tcsetattr(slave, TCSANOW, &unbuffered);
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(slave, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // The program shares these modes and must find them as it left them.
  tcsetattr(slave, TCSANOW, &modes);
  close(slave);
  return text;
}

// Unlike send, adds no pause after a final Esc, so the next key can follow it directly.
void pty_session::type(const std::string& bytes) { write_keys(bytes, 1); }

// Writes bytes to the terminal as keys, going on reading the screen (for
// pump_ms at a time) while the terminal's queue is full; false when the
// terminal went away first.
bool pty_session::write_keys(const std::string& bytes, int pump_ms) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;  // the terminal is gone: nobody can read what is typed
    } else {
      // Pumping does more than wait: a program blocked on writing its output can go on, and then
      // read its keys.
      pump(pump_ms);
    }
  }
  return true;
}

void pty_session::pump_for(int ms) {
  const int64_t until = now_ms() + ms;
  // pump returns as soon as output arrives, so it is repeated for the time left.
  for (int64_t left = ms; left > 0; left = until - now_ms()) pump(static_cast<int>(left));
}

void pty_session::send(const std::string& bytes) {
  if (!write_keys(bytes, 5)) return;
  if (!bytes.empty() && bytes.back() == '\x1b') let_escape_stand_alone();
}

// An Esc is a key of its own only once the program has read it and no byte
// followed it for the decoder's 50 ms. Waiting for the program to take it
// off the terminal's queue first keeps a busy machine, which may run the
// program late, from joining it to the next key as an Alt combination.
void pty_session::let_escape_stand_alone() {
  const int slave = open(ptsname(master_), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  const int64_t give_up = now_ms() + 1000;
  while (slave >= 0 && now_ms() < give_up && !exited_) {
    int waiting = 0;
    // FIONREAD counts the bytes the program has not yet read.
    if (ioctl(slave, FIONREAD, &waiting) != 0 || waiting == 0) break;
    pump(2);
  }
  if (slave >= 0) close(slave);
  const int64_t until = now_ms() + 80;
  while (now_ms() < until) pump(5);
}

void pty_session::pump(int timeout_ms) {
  if (master_ < 0) return;
  send_due_answers();
  // Shortens the wait to the next held-back answer: with 10 ms asked and one due in 4, poll waits
  // 4, and the next pump sends it.
  if (!delayed_.empty()) {
    const int64_t until_due = delayed_.front().first - now_ms();
    if (until_due < timeout_ms) timeout_ms = until_due < 0 ? 0 : static_cast<int>(until_due);
  }
  struct pollfd p = {master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) > 0) {
    char buf[8192];
    for (;;) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<size_t>(n));
      show(buf, static_cast<size_t>(n));
    }
  }
  // The child is reaped once only, as its pid may be reused afterwards. Output can still arrive
  // between the last read and this check, hence the extra pump(0) in settle and wait_exit.
  if (!exited_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
  }
}

pid_t pty_session::program_pid() const {
  const std::vector<pid_t> pids = tree();
  // Under job control the program leads a process group of its own below the started process;
  // without such a leader the started process is the program.
  for (pid_t p : pids)
    if (getpgid(p) == p && p != pid_) return p;
  return pid_;
}

std::vector<pid_t> pty_session::tree() const {
  std::vector<pid_t> pids;
  if (pid_ <= 0) return pids;
  pids.push_back(pid_);
  DIR* d = opendir("/proc");
  if (!d) return pids;
  std::vector<std::pair<pid_t, pid_t>> all;
  while (struct dirent* e = readdir(d)) {
    // Names that are not numbers give 0 and are skipped.
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    char state = 0;
    pid_t ppid = 0;
    if (p > 0 && proc_stat(p, state, ppid)) all.emplace_back(p, ppid);
  }
  closedir(d);
  // The list grows while it is walked, so children of children are found too, parents first. An
  // index survives the growth where an iterator might not.
  for (size_t i = 0; i < pids.size(); ++i)
    for (const auto& pp : all)
      if (pp.second == pids[i]) pids.push_back(pp.first);
  return pids;
}

// True once the program has ended, or once output has been quiet for quiet_ms, no answer is
// pending and no process of the tree is running or in disk sleep. A program computing silently
// therefore counts as busy. False at the timeout.
bool pty_session::settle(int quiet_ms, int timeout_ms) {
  const int64_t give_up = now_ms() + timeout_ms;
  int64_t last_output = now_ms();
  while (now_ms() < give_up) {
    const size_t before = output_.size();
    pump(10);
    if (output_.size() != before) last_output = now_ms();
    if (exited_) {
      // An answer held back still reaches the tty, as it would from a
      // terminal on a slow line.
      if (!delayed_.empty()) continue;
      pump(0);
      return true;
    }
    // An answer still held back will wake the program.
    if (now_ms() - last_output < quiet_ms || !delayed_.empty()) continue;
    bool busy = false;
    for (pid_t p : tree()) {
      char state = 0;
      pid_t ppid = 0;
      if (proc_stat(p, state, ppid) && (state == 'R' || state == 'D')) busy = true;
    }
    if (!busy) return true;
  }
  return false;
}

bool pty_session::wait_exit(int timeout_ms) {
  const int64_t give_up = now_ms() + timeout_ms;
  while (!exited_ && now_ms() < give_up) pump(10);
  // Collect what the program wrote last.
  pump(0);
  return exited_;
}

// Searches row by row, so text that wraps onto the next row is not found.
bool pty_session::shows(const std::string& text) const {
  for (int row = 1; row <= rows_; ++row)
    if (row_text(row).find(text) != std::string::npos) return true;
  return false;
}

bool pty_session::wait_for_text(const std::string& text, int timeout_ms) {
  const int64_t give_up = now_ms() + timeout_ms;
  while (!shows(text)) {
    // Checked after shows(), so text that arrived in the pump that also saw the exit still counts.
    if (now_ms() > give_up || exited_) return false;
    pump(10);
  }
  return true;
}

shown_cell pty_session::cell(int col, int row) const {
  VTermScreenCell c;
  std::memset(&c, 0, sizeof c);
  VTermPos pos;
  pos.row = row - 1;
  pos.col = col - 1;
  vterm_screen_get_cell(screen_, pos, &c);
  shown_cell out;
  // A cell never written holds no character and reads as a blank, so columns stay aligned.
  if (c.chars[0] == 0) {
    out.ch = " ";
  } else {
    // Further entries are combining characters. Each is written as UTF-8: U+266A becomes E2 99 AA.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) {
      const uint32_t u = c.chars[i];
      if (u < 0x80) {
        out.ch += static_cast<char>(u);
      } else if (u < 0x800) {
        out.ch += static_cast<char>(0xC0 | (u >> 6));
        out.ch += static_cast<char>(0x80 | (u & 0x3F));
      } else {
        out.ch += static_cast<char>(0xE0 | (u >> 12));
        out.ch += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out.ch += static_cast<char>(0x80 | (u & 0x3F));
      }
    }
  }
  // A default colour matches none of these four tests and leaves the field at its initial value.
  // Indexed colours are turned into PC numbers, direct ones packed as 0xRRGGBB.
  if (VTERM_COLOR_IS_INDEXED(&c.fg) && !VTERM_COLOR_IS_DEFAULT_FG(&c.fg))
    out.fg = pc_from_ansi(c.fg.indexed.idx);
  if (VTERM_COLOR_IS_INDEXED(&c.bg) && !VTERM_COLOR_IS_DEFAULT_BG(&c.bg))
    out.bg = pc_from_ansi(c.bg.indexed.idx);
  if (VTERM_COLOR_IS_RGB(&c.fg) && !VTERM_COLOR_IS_DEFAULT_FG(&c.fg))
    out.fg_rgb = (long{c.fg.rgb.red} << 16) | (c.fg.rgb.green << 8) | c.fg.rgb.blue;
  if (VTERM_COLOR_IS_RGB(&c.bg) && !VTERM_COLOR_IS_DEFAULT_BG(&c.bg))
    out.bg_rgb = (long{c.bg.rgb.red} << 16) | (c.bg.rgb.green << 8) | c.bg.rgb.blue;
  return out;
}

// length counts cells; the string can have more bytes than that when a cell holds a non-ASCII
// character.
std::string pty_session::text(int col, int row, int length) const {
  std::string s;
  for (int i = 0; i < length; ++i) s += cell(col + i, row).ch;
  return s;
}

std::string pty_session::row_text(int row) const { return text(1, row, cols_); }

int pty_session::cursor_col() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col + 1;
}

int pty_session::cursor_row() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.row + 1;
}

bool pty_session::hang_up(int timeout_ms) {
  // Closing the master is the hang-up itself. A program that outlives the timeout is left for the
  // destructor to kill.
  close(master_);
  master_ = -1;
  const int64_t give_up = now_ms() + timeout_ms;
  while (!exited_ && now_ms() < give_up) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      break;
    }
    usleep(5000);
  }
  return exited_;
}

void pty_session::resize(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  // The emulator changes size first, since the ioctl signals the program, which may redraw for the
  // new size at once.
  vterm_set_size(vt_, rows, cols);
  struct winsize ws = {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ioctl(master_, TIOCSWINSZ, &ws);
}

// The modes a new pseudo-terminal starts with, as a reference to compare against; all zero if none
// can be opened.
struct termios fresh_pty_modes() {
  int master = -1;
  int slave = -1;
  struct termios modes = {};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    tcgetattr(master, &modes);
    close(master);
    close(slave);
  }
  return modes;
}

// Joins lines for searching: "a\r\nb" becomes "a b".
std::string unwrapped(const std::string& output) {
  std::string out;
  for (const char c : output) {
    if (c == '\r') continue;
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

}  // namespace testing_support

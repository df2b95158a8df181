#include "terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

#include "clock.h"
#include "key_reader.h"
#include "keys.h"
#include "signals.h"
#include "wait.h"
#include "write_all.h"

namespace tonarello {
namespace {

// The keyboard modes (xterm's control sequences; the progressive keyboard
// protocol's). The private modes 1036 and 1039 have Meta and Alt send ESC
// and the key; XTSAVE and XTRESTORE keep and give back the user's own.
constexpr char alt_escape_on[] = "\x1b[?1036;1039s\x1b[?1036;1039h";
constexpr char alt_escape_off[] = "\x1b[?1036;1039r";
constexpr char protocol_query[] = "\x1b[?u";
constexpr char device_attributes_query[] = "\x1b[c";
constexpr char protocol_push_disambiguate[] = "\x1b[>1u";
constexpr char protocol_pop[] = "\x1b[<u";
constexpr char cursor_query[] = "\x1b[6n";

// While standard error is held, a long wait looks at it once a second, so
// that what a thread or a child writes meanwhile is kept within the cap;
// while it grows, every 50 ms (at the 30 MB/s a thread that floods it
// reaches through stderr's unbuffered writes, 1.5 MB).
constexpr int64_t held_look_ns = 1000 * 1000000LL;
constexpr int64_t held_growing_look_ns = 50 * 1000000LL;

// Lets go of what fd holds beyond the cap. The file keeps its size, which
// says how much was written into it: every writer shares one offset.
// Returns that size.
long long let_go_beyond_cap(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  if (st.st_size <= held_stderr_cap) return st.st_size;
  if (static_cast<long long>(st.st_blocks) * 512 <= held_stderr_cap) return st.st_size;
  // Past the end too, so that the last page, which the end cuts, goes.
  constexpr off_t past_any_page = 1 << 16;
  fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, held_stderr_cap,
            st.st_size - held_stderr_cap + past_any_page);
  return st.st_size;
}

// Decimal digits of n, written backwards from end; returns where they
// start. Async-signal-safe.
char* decimal(long long n, char* end) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  return p;
}

}  // namespace

terminal::terminal(int in_fd, int out_fd, bool owner, const std::string& program)
    : in_fd_(in_fd), out_fd_(out_fd), owner_(owner), program_(program) {
  in_tty_ = isatty(in_fd) == 1;
  out_tty_ = isatty(out_fd) == 1;
  if (owner_ && in_tty_) saved_ok_ = tcgetattr(in_fd_, &saved_) == 0;
}

terminal::~terminal() {
  give_stderr_back(true);
  if (held_fd_ >= 0) close(held_fd_);
  if (saved_stderr_fd_ >= 0) close(saved_stderr_fd_);
}

void terminal::set_mode(tty_mode mode) {
  if (!owner_ || !saved_ok_ || mode == mode_) return;
  struct termios t = saved_;
  if (mode == tty_mode::quiet) {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  } else if (mode == tty_mode::unbuffered) {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  } else if (mode == tty_mode::raw) {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  // TCSANOW: whatever the user typed ahead stays queued.
  tcsetattr(in_fd_, TCSANOW, &t);
  mode_ = mode;
  hold_stderr();
}

void terminal::hold_stderr() {
  if (stderr_held_ || isatty(2) != 1) return;
  if (held_fd_ < 0) {
    held_fd_ = memfd_create("tonarello-stderr", MFD_CLOEXEC);
    if (held_fd_ >= 0) saved_stderr_fd_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (held_fd_ >= 0 && saved_stderr_fd_ < 0) {
      close(held_fd_);
      held_fd_ = -1;
    }
#ifdef __SANITIZE_ADDRESS__
    // A sanitizer's report ends the program at once: it goes to the
    // terminal as it is, not into what is told later.
    if (saved_stderr_fd_ >= 0)
      __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved_stderr_fd_)));
#endif
  }
  // Children started from now on write into it too.
  if (held_fd_ >= 0 && dup2(held_fd_, 2) == 2) stderr_held_ = 1;
}

bool terminal::keep_held_within_cap() const {
  if (!stderr_held_) return false;
  const long long size = let_go_beyond_cap(held_fd_);
  const bool grew = size != held_size_seen_;
  held_size_seen_ = size;
  return grew;
}

void terminal::give_stderr_back(bool wait) {
  // Async-signal-safe, as restore_now is.
  if (!stderr_held_) return;
  stderr_held_ = 0;
  dup2(saved_stderr_fd_, 2);
  struct stat st;
  if (fstat(held_fd_, &st) != 0) return;
  const long long written = st.st_size;
  const long long kept = written < held_stderr_cap ? written : held_stderr_cap;
  char buf[4096];
  long long at = 0;
  char last = '\n';
  while (at < kept) {
    const size_t want = static_cast<size_t>(
        kept - at < static_cast<long long>(sizeof buf) ? kept - at : sizeof buf);
    const ssize_t n = pread(held_fd_, buf, want, static_cast<off_t>(at));
    if (n <= 0) break;
    const size_t count = static_cast<size_t>(n);
    const size_t done = wait ? tonarello::write_all(2, buf, count) : write_now(2, buf, count);
    if (done < count) break;
    at += n;
    last = buf[count - 1];
  }
  if (at == kept && written > kept) {
    // NAME: N more bytes written to standard error were left out.
    char line[256];
    size_t length = 0;
    auto add = [&](const char* text, size_t n) {
      if (length + n > sizeof line) n = sizeof line - length;
      std::memcpy(line + length, text, n);
      length += n;
    };
    if (last != '\n') add("\n", 1);
    if (!program_.empty()) {
      add(program_.data(), program_.size());
      add(": ", 2);
    }
    char digits[24];
    char* const end = digits + sizeof digits;
    const char* from = decimal(written - kept, end);
    add(from, static_cast<size_t>(end - from));
    static const char said[] = " more bytes written to standard error were left out\n";
    add(said, sizeof said - 1);
    if (wait)
      tonarello::write_all(2, line, length);
    else
      write_now(2, line, length);
  }
  // Each thing said is told once.
  if (ftruncate(held_fd_, 0) == 0) lseek(held_fd_, 0, SEEK_SET);
  held_size_seen_ = 0;
}

void terminal::reapply_mode() {
  const tty_mode m = mode_;
  mode_ = tty_mode::untouched;
  set_mode(m);
}

void terminal::restore() { give_back(true); }

void terminal::restore_now() { give_back(false); }

void terminal::give_back(bool wait) {
  // Only async-signal-safe calls: this runs from crash handlers too. The
  // modes first, which never wait; then the reset, which from a crash goes
  // out only if the terminal takes it at once.
  if (owner_ && saved_ok_ && mode_ != tty_mode::untouched) tcsetattr(in_fd_, TCSANOW, &saved_);
  mode_ = tty_mode::untouched;
  if (owner_ && out_tty_ && escapes_) {
    char reset[sizeof protocol_pop + sizeof alt_escape_off + 16];
    size_t length = 0;
    auto add = [&](const char* text, size_t n) {
      std::memcpy(reset + length, text, n);
      length += n;
    };
    if (protocol_pushed_) add(protocol_pop, sizeof protocol_pop - 1);
    if (alt_escape_set_) add(alt_escape_off, sizeof alt_escape_off - 1);
    static const char colours_and_cursor[] = "\x1b[0m\x1b[?25h";
    add(colours_and_cursor, sizeof colours_and_cursor - 1);
    protocol_pushed_ = 0;
    alt_escape_set_ = 0;
    keyboard_taken_ = false;
    if (wait)
      tonarello::write_all(out_fd_, reset, length);
    else
      write_now(out_fd_, reset, length);
  }
  give_stderr_back(wait);
}

std::string terminal::begin_keyboard(bool alt_sends_escape, bool ask_protocol) {
  // With nothing to ask or set, nothing is sent, not even the question whose
  // answer marks the end of the others.
  if (!owner_ || !is_tty() || !escapes_ || (!alt_sends_escape && !ask_protocol)) return "";
  alt_escape_wanted_ = alt_sends_escape;
  keyboard_answer_due_ = true;
  keyboard_asked_ns_ = monotonic_ns();
  std::string bytes = ask_protocol ? protocol_query : "";
  return bytes + device_attributes_query;
}

std::string terminal::take_keyboard() {
  if (!owner_ || !is_tty() || !escapes_ || keyboard_taken_) return "";
  keyboard_taken_ = true;
  std::string bytes;
  // Marked before they are sent: a restore after a crash in between gives
  // back what may have been set.
  if (alt_escape_wanted_) {
    alt_escape_set_ = 1;
    bytes += alt_escape_on;
  }
  if (protocol_spoken_) {
    protocol_pushed_ = 1;
    bytes += protocol_push_disambiguate;
  }
  return bytes;
}

void terminal::give_keyboard_back() {
  if (!keyboard_taken_) return;
  keyboard_taken_ = false;
  std::string bytes;
  if (protocol_pushed_) bytes += protocol_pop;
  if (alt_escape_set_) bytes += alt_escape_off;
  protocol_pushed_ = 0;
  alt_escape_set_ = 0;
  if (!bytes.empty()) write_all(bytes);
}

void terminal::keyboard_replies(unsigned replies) {
  if ((replies & key_reply_keyboard_flags) && !protocol_spoken_) {
    protocol_spoken_ = true;
    if (keyboard_taken_) {
      protocol_pushed_ = 1;
      write_all(protocol_push_disambiguate);
    }
  }
  if (replies & key_reply_device_attributes) keyboard_answer_due_ = false;
}

bool terminal::input_before(int64_t deadline_ns) const {
  bool woken = false;
  bool seen = false;
  bool due = false;
  const std::vector<wait_source> sources = {
      {in_fd_, -1,
       [&](short revents) {
         woken = true;
         seen = (revents & POLLIN) != 0;
       }},
      {-1, deadline_ns, [&](short) { due = true; }},
  };
  for (;;) {
    // What waits once the deadline has passed is not what was waited for.
    if (monotonic_ns() >= deadline_ns) return false;
    const wait_outcome outcome = wait_once(sources);
    if (outcome == wait_outcome::interrupted) continue;
    // Bytes seen only once the deadline has passed may have come after it.
    if (outcome == wait_outcome::failed || woken || due)
      return seen && monotonic_ns() < deadline_ns;
  }
}

bool terminal::read_byte(unsigned char& byte, int64_t deadline_ns) const {
  for (;;) {
    if (!input_before(deadline_ns)) return false;
    const ssize_t got = read(in_fd_, &byte, 1);
    if (got == 1) return true;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return false;
  }
}

void terminal::write_all(const std::string& bytes) const {
  keep_held_within_cap();
  // Told to end, the program writes only what the terminal takes at once
  // (write_all.h), and that is no failure.
  errno = 0;
  const size_t done = tonarello::write_all(out_fd_, bytes.data(), bytes.size());
  if (done == bytes.size() || terminate_pending()) return;
  // A terminal that is gone shows nothing more; a file that cannot take the
  // text (a full disk) makes the run fail.
  if (!out_tty_ && errno != 0) output_error_ = errno;
}

long terminal::read_some(unsigned char* buffer, size_t capacity) const {
  const ssize_t n = read(in_fd_, buffer, capacity);
  // Interrupted, nothing was read, and the wait that follows acts on the
  // signal: bytes that another process took between the wait and the read
  // leave it blocked until a signal comes, and a retry would block again.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
  return n < 0 ? 0 : static_cast<long>(n);
}

void terminal::look_at_held(std::vector<wait_source>& sources) const {
  const bool grows = keep_held_within_cap();
  if (!stderr_held_) return;
  // Woken only to look, the wait goes on; the look is made as the next
  // wait gathers its sources, here.
  const int64_t look_ns = grows ? held_growing_look_ns : held_look_ns;
  sources.push_back({-1, monotonic_ns() + look_ns, [](short) {}});
}

void terminal::size(int& cols, int& rows) const {
  struct winsize ws = {};
  if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    cols = ws.ws_col;
    rows = ws.ws_row;
  } else {
    cols = 0;
    rows = 0;
  }
}

bool terminal::query_cursor(int& col, int& row, int timeout_ms) {
  if (!is_tty() || !owner_) return false;
  // The answer must come byte by byte without echo; and only without line
  // editing does a line typed without Enter count as waiting.
  set_mode(tty_mode::unbuffered);
  int waiting = 0;
  if (ioctl(in_fd_, FIONREAD, &waiting) != 0 || waiting > 0) return false;
  write_all(cursor_query);
  cursor_asked_ns_ = monotonic_ns();
  cursor_answer_due_ = true;
  const int64_t deadline = cursor_asked_ns_ + int64_t{timeout_ms} * 1000000;
  cursor_answer_parser parser;
  unsigned char byte = 0;
  while (read_byte(byte, deadline)) {
    if (parser.feed(byte)) {
      cursor_answer_due_ = false;
      row = parser.row;
      col = parser.col;
      const int64_t now = monotonic_ns();
      const int64_t took = now - cursor_asked_ns_;
      int64_t repeats_until = now + (took > repeat_wait_ns ? took : repeat_wait_ns);
      if (repeats_until > cursor_asked_ns_ + cursor_answer_wait_ns)
        repeats_until = cursor_asked_ns_ + cursor_answer_wait_ns;
      read_answers(repeats_until, 0);
      return row > 0 && col > 0;
    }
  }
  return false;
}

unsigned terminal::read_answers(int64_t deadline_ns, unsigned until_kinds) {
  unsigned kinds = 0;
  answer_form form;
  for (;;) {
    if (!input_before(deadline_ns)) return kinds;
    int waiting = 0;
    if (ioctl(in_fd_, FIONREAD, &waiting) != 0) return kinds;
    // Too short to be an answer: a key, and everything after it is the
    // shell's too.
    if (form.state == 0 && waiting < shortest_answer) return kinds;
    for (; waiting > 0; --waiting) {
      unsigned char byte = 0;
      const ssize_t got = read(in_fd_, &byte, 1);
      if (got < 0 && errno == EINTR) break;
      if (got != 1) return kinds;
      const answer_form::step step = form.feed(byte);
      if (step == answer_form::none) return kinds;
      if (step == answer_form::whole) {
        kinds |= form.kind;
        if (form.kind & until_kinds) return kinds;
        form = answer_form();
        // What waits after it is looked at afresh.
        break;
      }
    }
  }
}

void terminal::read_away_answers() {
  if (!owner_ || !is_tty()) return;
  const int64_t now = monotonic_ns();
  const bool cursor = cursor_answer_due_ && now < cursor_asked_ns_ + cursor_answer_wait_ns;
  const bool keyboard = keyboard_answer_due_ && now < keyboard_answer_until_ns();
  cursor_answer_due_ = false;
  if (!cursor && !keyboard) return;
  // The answers come byte by byte only without line editing.
  if (mode_ != tty_mode::raw) set_mode(tty_mode::unbuffered);
  if (cursor) read_answers(cursor_asked_ns_ + cursor_answer_wait_ns, cursor_report_kind);
  if (keyboard) {
    const unsigned kinds = read_answers(keyboard_answer_until_ns(), key_reply_device_attributes);
    // Only the end of the answers matters now: nothing is turned on.
    keyboard_replies(kinds & key_reply_device_attributes);
  }
}

keyboard_plan keyboard_plan_for(const char* term_name) {
  const std::string name = term_name ? term_name : "";
  keyboard_plan plan;
  // The Linux console and a dumb terminal know neither; nothing they do not
  // list is sent to them.
  if (name == "dumb" || name.rfind("linux", 0) == 0) return plan;
  // Without a name, a terminal is taken to be xterm's kind. xterm sends Alt
  // with a key as the key with its eighth bit set unless told otherwise;
  // the terminals that take its name and lack the modes ignore them.
  plan.alt_sends_escape = name.empty() || name.rfind("xterm", 0) == 0;
  // Asked everywhere else: the terminals that speak the protocol go by many
  // names, and the others ignore the question (a private sequence).
  plan.ask_protocol = true;
  return plan;
}

void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this very one, as the lower ones are open.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) close(null_fd);
  }
}

}  // namespace tonarello

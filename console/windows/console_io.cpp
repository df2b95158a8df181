#include "console_io.h"

#include <algorithm>

#include "key_record.h"

namespace tonarello {
namespace {

// What the console's input was found with, for give_back. Plain values,
// written once at start, so that the control handler's thread and the
// crash filter read them safely.
struct found_modes {
  HANDLE input = nullptr;
  DWORD input_mode = 0;
  volatile LONG input_taken = 0;
  // Ctrl-C given as events while the input was taken, not read yet, and
  // the event that says there are some (made with the console).
  volatile LONG ctrl_c_count = 0;
  HANDLE ctrl_c_ready = nullptr;
};
found_modes found;

// The most one write hands the output.
constexpr size_t write_bytes = 1 << 20;

}  // namespace

win_console::win_console() {
  input_ = GetStdHandle(STD_INPUT_HANDLE);
  output_ = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  input_is_console_ = input_ && input_ != INVALID_HANDLE_VALUE && GetConsoleMode(input_, &mode);
  if (input_is_console_) {
    found.input = input_;
    found.input_mode = mode;
    found.ctrl_c_ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  output_is_console_ = output_ && output_ != INVALID_HANDLE_VALUE && GetConsoleMode(output_, &mode);
}

void win_console::take_input() {
  if (!input_is_console_) return;
  const DWORD kept = found.input_mode & (ENABLE_INSERT_MODE | ENABLE_QUICK_EDIT_MODE);
  InterlockedExchange(&found.input_taken, 1);
  SetConsoleMode(input_, ENABLE_EXTENDED_FLAGS | ENABLE_WINDOW_INPUT | kept);
}

void win_console::give_back() {
  if (InterlockedExchange(&found.input_taken, 0)) SetConsoleMode(found.input, found.input_mode);
}

bool win_console::take_ctrl_c() {
  if (!found.input_taken || !found.ctrl_c_ready) return false;
  InterlockedIncrement(&found.ctrl_c_count);
  SetEvent(found.ctrl_c_ready);
  return true;
}

HANDLE win_console::ctrl_c_ready() const { return found.ctrl_c_ready; }

void win_console::write_all(const std::string& bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, write_bytes));
    DWORD wrote = 0;
    if (!WriteFile(output_, bytes.data() + done, want, &wrote, nullptr) || wrote == 0) return;
    done += wrote;
  }
}

void win_console::size(int& cols, int& rows) const {
  cols = 0;
  rows = 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!output_is_console_ || !GetConsoleScreenBufferInfo(output_, &info)) return;
  cols = info.srWindow.Right - info.srWindow.Left + 1;
  rows = info.srWindow.Bottom - info.srWindow.Top + 1;
}

bool win_console::read_keys(std::vector<int>& codes, bool& resized) const {
  resized = false;
  if (!input_is_console_) return false;
  for (;;) {
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(input_, &waiting)) return false;
    if (waiting == 0) {
      for (LONG n = InterlockedExchange(&found.ctrl_c_count, 0); n > 0; --n) codes.push_back(3);
      return true;
    }
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (!ReadConsoleInputW(input_, records, waiting < 64 ? waiting : 64, &count)) return false;
    for (DWORD i = 0; i < count; ++i) {
      resized = resized || records[i].EventType == WINDOW_BUFFER_SIZE_EVENT;
      if (records[i].EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
      key_record r;
      r.down = k.bKeyDown != 0;
      r.repeat = k.wRepeatCount ? k.wRepeatCount : 1;
      r.virtual_key = k.wVirtualKeyCode;
      const wchar_t ch = k.uChar.UnicodeChar;
      // A character beyond the first plane comes as two halves; code page
      // 437 has none of them: the first half stands for it.
      if (ch >= 0xDC00 && ch <= 0xDFFF) continue;
      r.character = ch >= 0xD800 && ch <= 0xDBFF ? 0xFFFD : ch;
      const DWORD state = k.dwControlKeyState;
      r.shift = state & SHIFT_PRESSED;
      r.ctrl = state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED);
      r.alt = state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED);
      key_record_codes(r, codes);
    }
  }
}

}  // namespace tonarello

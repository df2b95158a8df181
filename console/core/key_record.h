// A console that reports keys as key records (the Windows console: a key's
// virtual key code, the character it typed and the modifiers held) rather
// than as bytes: one record turned into the PC's codes, as the key decoder
// turns a terminal's bytes. Pure: the platform fills the record from its
// own event and pushes the codes into the key queue (key_reader::push).
#pragma once

#include <cstdint>
#include <vector>

namespace tonarello {

// The virtual key codes a record names: the Windows keyboard's numbering.
namespace virtual_key {
constexpr uint16_t back = 0x08;
constexpr uint16_t tab = 0x09;
constexpr uint16_t clear = 0x0C;  // keypad 5 with Num Lock off
constexpr uint16_t enter = 0x0D;
constexpr uint16_t shift = 0x10;
constexpr uint16_t control = 0x11;
constexpr uint16_t alt = 0x12;
constexpr uint16_t pause = 0x13;
constexpr uint16_t caps_lock = 0x14;
constexpr uint16_t escape = 0x1B;
constexpr uint16_t page_up = 0x21;
constexpr uint16_t page_down = 0x22;
constexpr uint16_t end = 0x23;
constexpr uint16_t home = 0x24;
constexpr uint16_t left = 0x25;
constexpr uint16_t up = 0x26;
constexpr uint16_t right = 0x27;
constexpr uint16_t down = 0x28;
constexpr uint16_t insert = 0x2D;
constexpr uint16_t del = 0x2E;
constexpr uint16_t digit_2 = 0x32;
constexpr uint16_t left_windows = 0x5B;
constexpr uint16_t right_windows = 0x5C;
constexpr uint16_t apps = 0x5D;
constexpr uint16_t f1 = 0x70;
constexpr uint16_t f12 = 0x7B;
constexpr uint16_t num_lock = 0x90;
constexpr uint16_t scroll_lock = 0x91;
constexpr uint16_t left_shift = 0xA0;  // to 0xA5, right Alt
constexpr uint16_t right_alt = 0xA5;
}  // namespace virtual_key

struct key_record {
  bool down = true;     // a release gives nothing
  uint16_t repeat = 1;  // the console's count of a held key's repeats
  uint16_t virtual_key = 0;
  uint32_t character = 0;  // the Unicode character typed, 0 for none
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
};

// Appends the codes the PC gives for the record to out: a character's code
// (code page 437; '?' for a character it has not), 0 and the extended code
// for a key without a character or for Alt with a key, Esc, Enter and
// Ctrl+C as 27, 13 and 3; nothing for a release or a modifier alone. Ctrl
// and Alt together with a character are AltGr: the character.
void key_record_codes(const key_record& record, std::vector<int>& out);

}  // namespace tonarello

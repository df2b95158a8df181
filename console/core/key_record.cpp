#include "key_record.h"

#include "keys.h"

namespace tonarello {
namespace {

// A key without a character, with the PC's extended code alone and with
// each modifier; 0 where the PC has none for the modifier, which then gives
// the key's own code. Shift with a cursor key is the key alone, as on a PC.
struct extended_key {
  uint16_t virtual_key;
  uint8_t plain;
  uint8_t shift;
  uint8_t ctrl;
  uint8_t alt;
};

constexpr extended_key extended_keys[] = {
    {virtual_key::up, 72, 72, 141, 152},        {virtual_key::down, 80, 80, 145, 160},
    {virtual_key::right, 77, 77, 116, 157},     {virtual_key::left, 75, 75, 115, 155},
    {virtual_key::home, 71, 71, 119, 151},      {virtual_key::end, 79, 79, 117, 159},
    {virtual_key::clear, 76, 76, 0, 0},         {virtual_key::insert, 82, 82, 146, 162},
    {virtual_key::del, 83, 83, 147, 163},       {virtual_key::page_up, 73, 73, 132, 153},
    {virtual_key::page_down, 81, 81, 118, 161}, {virtual_key::f1 + 0, 59, 84, 94, 104},
    {virtual_key::f1 + 1, 60, 85, 95, 105},     {virtual_key::f1 + 2, 61, 86, 96, 106},
    {virtual_key::f1 + 3, 62, 87, 97, 107},     {virtual_key::f1 + 4, 63, 88, 98, 108},
    {virtual_key::f1 + 5, 64, 89, 99, 109},     {virtual_key::f1 + 6, 65, 90, 100, 110},
    {virtual_key::f1 + 7, 66, 91, 101, 111},    {virtual_key::f1 + 8, 67, 92, 102, 112},
    {virtual_key::f1 + 9, 68, 93, 103, 113},    {virtual_key::f1 + 10, 133, 135, 137, 139},
    {virtual_key::f1 + 11, 134, 136, 138, 140},
};

// The PC's extended codes of the keys below that have a character.
constexpr int alt_esc_code = 1;
constexpr int alt_backspace_code = 14;
constexpr int shift_tab_code = 15;
constexpr int alt_enter_code = 28;
constexpr int ctrl_tab_code = 148;
constexpr int alt_tab_code = 165;
constexpr int ctrl_2_code = 3;  // Ctrl+2 types NUL, which the PC gives as 0 and 3

bool modifier_alone(uint16_t key) {
  switch (key) {
    case virtual_key::shift:
    case virtual_key::control:
    case virtual_key::alt:
    case virtual_key::pause:
    case virtual_key::caps_lock:
    case virtual_key::left_windows:
    case virtual_key::right_windows:
    case virtual_key::apps:
    case virtual_key::num_lock:
    case virtual_key::scroll_lock:
      return true;
    default:
      return key >= virtual_key::left_shift && key <= virtual_key::right_alt;
  }
}

void extended(int code, std::vector<int>& out) {
  out.push_back(0);
  out.push_back(code);
}

// One press of the key.
void press_codes(const key_record& r, std::vector<int>& out) {
  for (const extended_key& key : extended_keys) {
    if (key.virtual_key != r.virtual_key) continue;
    int code = key.plain;
    if (r.ctrl && key.ctrl)
      code = key.ctrl;
    else if (r.alt && key.alt)
      code = key.alt;
    else if (r.shift && key.shift)
      code = key.shift;
    extended(code, out);
    return;
  }
  // The keys whose character the PC gives another way with a modifier. Esc
  // is told by its virtual key alone: a console may give it no character.
  switch (r.virtual_key) {
    case virtual_key::escape:
      if (r.alt)
        extended(alt_esc_code, out);
      else
        out.push_back(27);
      return;
    case virtual_key::enter:
      if (r.alt)
        extended(alt_enter_code, out);
      else
        out.push_back(r.ctrl ? '\n' : '\r');
      return;
    case virtual_key::tab:
      if (r.ctrl)
        extended(ctrl_tab_code, out);
      else if (r.alt)
        extended(alt_tab_code, out);
      else if (r.shift)
        extended(shift_tab_code, out);
      else
        out.push_back('\t');
      return;
    case virtual_key::back:
      if (r.alt)
        extended(alt_backspace_code, out);
      else
        out.push_back(r.ctrl ? 127 : 8);
      return;
    default:
      break;
  }
  if (r.character == 0) {
    if (r.ctrl && !r.alt && r.virtual_key == virtual_key::digit_2) extended(ctrl_2_code, out);
    return;
  }
  const int code = r.character < 128 ? static_cast<int>(r.character) : cp437_code_of(r.character);
  if (r.alt && !r.ctrl && r.character < 128) {
    if (const int alt_code = alt_key_code(static_cast<unsigned char>(r.character))) {
      extended(alt_code, out);
    } else {
      // Alt with a key the PC has no Alt code for: Esc, then the key, as a
      // terminal sends it.
      out.push_back(27);
      out.push_back(code);
    }
    return;
  }
  out.push_back(code);
}

}  // namespace

void key_record_codes(const key_record& record, std::vector<int>& out) {
  if (!record.down || modifier_alone(record.virtual_key)) return;
  for (int i = 0; i < record.repeat; ++i) press_codes(record, out);
}

}  // namespace tonarello

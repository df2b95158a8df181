// Terminal bytes to PC key codes.
//
// The decoder keeps at most one unfinished item in pending_: an escape
// sequence (starting with ESC) or a UTF-8 character (starting with a lead
// byte). Everything else is decided the moment its byte arrives, so feeding
// bytes together or one at a time gives the same codes.
#include "keys.h"

#include <array>

namespace tonarello {
namespace {

constexpr unsigned char esc_byte = 0x1B;
constexpr unsigned char del_byte = 0x7F;

// Codes the PC keyboard gives where a terminal sends a control byte or none.
constexpr int backspace_code = 8;
constexpr int nul_scan_code = 3;  // Ctrl+2 on a PC: 0 then 3, never a lone 0
constexpr int unmappable_char_code = '?';

// The modifier parameter is 1 + a bit set: Shift 1, Alt 2, Ctrl 4, then Meta
// (xterm) or Super, Hyper, Meta, Caps Lock and Num Lock (the progressive
// keyboard protocol), which the PC keyboard cannot express and which are
// therefore ignored.
constexpr int max_modifier_param = 256;
constexpr int modifier_shift_bit = 1;
constexpr int modifier_alt_bit = 2;
constexpr int modifier_ctrl_bit = 4;

// Key numbers of the progressive keyboard protocol (CSI number ; modifiers u)
// beyond the characters' own code points.
constexpr int kitty_esc = 27;
constexpr int kitty_enter = 13;
constexpr int kitty_tab = 9;
constexpr int kitty_backspace = 127;
// The protocol's event type for a key let go, sent only when asked for.
constexpr int kitty_release_event = 3;

// Parameters longer than this many digits cannot name a key; saturating keeps
// the arithmetic defined for any input.
constexpr int max_param_value = 100000;

// How a terminal names a key: by the final byte of CSI or SS3 (letter), by the
// number before '~' in CSI (tilde), or by the letter after the Linux
// console's "CSI [" (linux_fn, which carries no modifiers).
enum class seq_form : uint8_t { letter, tilde, linux_fn };

// One key the terminal can send, with the PC extended code for each
// modifier. 0 means the PC has no code for that combination: the plain code
// is used instead. Shift with the cursor keys gives the plain code, as on a
// PC, which reports them with the same scan code.
struct key_entry {
  seq_form form;
  int id;  // final byte for letter and linux_fn, the number for tilde
  uint8_t plain;
  uint8_t shift;
  uint8_t ctrl;
  uint8_t alt;
};

constexpr key_entry key_table[] = {
    // Cursor block: CSI or SS3 (application cursor mode) with a letter.
    {seq_form::letter, 'A', 72, 72, 141, 152},  // Up
    {seq_form::letter, 'B', 80, 80, 145, 160},  // Down
    {seq_form::letter, 'C', 77, 77, 116, 157},  // Right
    {seq_form::letter, 'D', 75, 75, 115, 155},  // Left
    {seq_form::letter, 'H', 71, 71, 119, 151},  // Home
    {seq_form::letter, 'F', 79, 79, 117, 159},  // End
    {seq_form::letter, 'E', 76, 76, 0, 0},      // keypad centre
    {seq_form::letter, 'Z', 15, 15, 0, 0},      // Shift+Tab
    // F1-F4: SS3 P-S, and CSI P-S when xterm adds a modifier.
    {seq_form::letter, 'P', 59, 84, 94, 104},
    {seq_form::letter, 'Q', 60, 85, 95, 105},
    {seq_form::letter, 'R', 61, 86, 96, 106},
    {seq_form::letter, 'S', 62, 87, 97, 107},
    // Editing block: CSI n~ (1 and 7 are Home, 4 and 8 End, by terminal).
    {seq_form::tilde, 1, 71, 71, 119, 151},
    {seq_form::tilde, 7, 71, 71, 119, 151},
    {seq_form::tilde, 4, 79, 79, 117, 159},
    {seq_form::tilde, 8, 79, 79, 117, 159},
    {seq_form::tilde, 2, 82, 82, 146, 162},  // Ins
    {seq_form::tilde, 3, 83, 83, 147, 163},  // Del
    {seq_form::tilde, 5, 73, 73, 132, 153},  // PgUp
    {seq_form::tilde, 6, 81, 81, 118, 161},  // PgDn
    // Function keys: CSI 11~-14~ (old xterm) and 15~-24~, with gaps.
    {seq_form::tilde, 11, 59, 84, 94, 104},     // F1
    {seq_form::tilde, 12, 60, 85, 95, 105},     // F2
    {seq_form::tilde, 13, 61, 86, 96, 106},     // F3
    {seq_form::tilde, 14, 62, 87, 97, 107},     // F4
    {seq_form::tilde, 15, 63, 88, 98, 108},     // F5
    {seq_form::tilde, 17, 64, 89, 99, 109},     // F6
    {seq_form::tilde, 18, 65, 90, 100, 110},    // F7
    {seq_form::tilde, 19, 66, 91, 101, 111},    // F8
    {seq_form::tilde, 20, 67, 92, 102, 112},    // F9
    {seq_form::tilde, 21, 68, 93, 103, 113},    // F10
    {seq_form::tilde, 23, 133, 135, 137, 139},  // F11
    {seq_form::tilde, 24, 134, 136, 138, 140},  // F12
    // Linux console F1-F5: CSI [A-[E.
    {seq_form::linux_fn, 'A', 59, 59, 0, 0},
    {seq_form::linux_fn, 'B', 60, 60, 0, 0},
    {seq_form::linux_fn, 'C', 61, 61, 0, 0},
    {seq_form::linux_fn, 'D', 62, 62, 0, 0},
    {seq_form::linux_fn, 'E', 63, 63, 0, 0},
};

// Alt with a character key: the terminal sends ESC and the character, the PC
// gives 0 and the key's scan code. Letters are listed in lower case and
// match both cases.
struct alt_entry {
  unsigned char byte;
  uint8_t scan_code;
};

constexpr alt_entry alt_table[] = {
    {'q', 16},   {'w', 17},  {'e', 18},  {'r', 19},  {'t', 20},  {'y', 21},      {'u', 22},
    {'i', 23},   {'o', 24},  {'p', 25},  {'a', 30},  {'s', 31},  {'d', 32},      {'f', 33},
    {'g', 34},   {'h', 35},  {'j', 36},  {'k', 37},  {'l', 38},  {'z', 44},      {'x', 45},
    {'c', 46},   {'v', 47},  {'b', 48},  {'n', 49},  {'m', 50},  {'1', 120},     {'2', 121},
    {'3', 122},  {'4', 123}, {'5', 124}, {'6', 125}, {'7', 126}, {'8', 127},     {'9', 128},
    {'0', 129},  {'-', 130}, {'=', 131}, {'[', 26},  {']', 27},  {';', 39},      {'\'', 40},
    {'`', 41},   {'\\', 43}, {',', 51},  {'.', 52},  {'/', 53},  {del_byte, 14}, {'\r', 28},
    {'\t', 165},
};

// Unicode code points of code page 437's upper half, indexed by code - 128:
// the characters a DOS program can receive beyond ASCII.
constexpr std::array<uint16_t, 128> cp437_upper = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 128-135
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 136-143
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 144-151
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 152-159
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 160-167
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 168-175
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 176-183
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 184-191
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 192-199
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 200-207
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 208-215
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 216-223
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 224-231
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 232-239
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 240-247
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 248-255
};

// The keypad's keys, which the progressive keyboard protocol reports on
// their own: the character they type with Num Lock on, or the cursor or
// editing key they are with it off.
struct keypad_entry {
  int number;
  char ch;  // 0 for a cursor or editing key
  seq_form form;
  int id;
};

constexpr keypad_entry keypad_table[] = {
    {57399, '0', seq_form::letter, 0}, {57400, '1', seq_form::letter, 0},
    {57401, '2', seq_form::letter, 0}, {57402, '3', seq_form::letter, 0},
    {57403, '4', seq_form::letter, 0}, {57404, '5', seq_form::letter, 0},
    {57405, '6', seq_form::letter, 0}, {57406, '7', seq_form::letter, 0},
    {57407, '8', seq_form::letter, 0}, {57408, '9', seq_form::letter, 0},
    {57409, '.', seq_form::letter, 0}, {57410, '/', seq_form::letter, 0},
    {57411, '*', seq_form::letter, 0}, {57412, '-', seq_form::letter, 0},
    {57413, '+', seq_form::letter, 0}, {57414, '\r', seq_form::letter, 0},
    {57415, '=', seq_form::letter, 0}, {57416, ',', seq_form::letter, 0},
    {57417, 0, seq_form::letter, 'D'},  // Left
    {57418, 0, seq_form::letter, 'C'},  // Right
    {57419, 0, seq_form::letter, 'A'},  // Up
    {57420, 0, seq_form::letter, 'B'},  // Down
    {57421, 0, seq_form::tilde, 5},     // PgUp
    {57422, 0, seq_form::tilde, 6},     // PgDn
    {57423, 0, seq_form::letter, 'H'},  // Home
    {57424, 0, seq_form::letter, 'F'},  // End
    {57425, 0, seq_form::tilde, 2},     // Ins
    {57426, 0, seq_form::tilde, 3},     // Del
    {57427, 0, seq_form::letter, 'E'},  // centre
};

int cp437_code(uint32_t code_point) {
  for (size_t i = 0; i < cp437_upper.size(); ++i) {
    if (cp437_upper[i] == code_point) return static_cast<int>(128 + i);
  }
  return unmappable_char_code;
}

int alt_scan_code(unsigned char byte) {
  const unsigned char lower = (byte >= 'A' && byte <= 'Z') ? byte - 'A' + 'a' : byte;
  for (const alt_entry& entry : alt_table) {
    if (entry.byte == lower) return entry.scan_code;
  }
  return 0;
}

const key_entry* find_key(seq_form form, int id) {
  for (const key_entry& entry : key_table) {
    if (entry.form == form && entry.id == id) return &entry;
  }
  return nullptr;
}

int code_for_modifier(const key_entry& key, int modifier_param) {
  const int bits = modifier_param - 1;
  if ((bits & modifier_ctrl_bit) && key.ctrl) return key.ctrl;
  if ((bits & modifier_alt_bit) && key.alt) return key.alt;
  if ((bits & modifier_shift_bit) && key.shift) return key.shift;
  return key.plain;
}

// ECMA-48 byte classes inside a control sequence.
bool is_final_byte(unsigned char byte) { return byte >= 0x40 && byte <= 0x7E; }
bool is_param_byte(unsigned char byte) { return byte >= 0x30 && byte <= 0x3F; }
bool is_csi_body_byte(unsigned char byte) { return byte >= 0x20 && byte <= 0x3F; }

// Length of the UTF-8 character a lead byte starts, or 0 if it starts none
// (ASCII, continuation bytes, the overlong leads C0/C1, and F5-FF).
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether byte may follow the pending bytes; the second byte's range also
// rules out overlong forms, surrogates and code points past U+10FFFF.
bool utf8_continues(const unsigned char* pending, size_t count, unsigned char byte) {
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (count == 1) {
    switch (pending[0]) {
      case 0xE0:
        low = 0xA0;
        break;
      case 0xED:
        high = 0x9F;
        break;
      case 0xF0:
        low = 0x90;
        break;
      case 0xF4:
        high = 0x8F;
        break;
      default:
        break;
    }
  }
  return byte >= low && byte <= high;
}

uint32_t utf8_code_point(const unsigned char* bytes, size_t count) {
  static constexpr unsigned char lead_mask[] = {0, 0, 0x1F, 0x0F, 0x07};
  uint32_t code_point = bytes[0] & lead_mask[count];
  for (size_t i = 1; i < count; ++i) code_point = (code_point << 6) | (bytes[i] & 0x3F);
  return code_point;
}

void emit_extended(int scan_code, std::vector<int>& out) {
  out.push_back(0);
  out.push_back(scan_code);
}

// The code of a byte that is a key by itself.
void emit_plain_byte(unsigned char byte, std::vector<int>& out) {
  if (byte == del_byte) {
    out.push_back(backspace_code);
  } else if (byte == 0) {
    emit_extended(nul_scan_code, out);
  } else {
    out.push_back(byte);
  }
}

// Parameters of a finished sequence: up to two numbers separated by ';'.
// Anything else (private markers, intermediates, sub-parameters, a third
// number) belongs to no key.
struct seq_params {
  bool valid = true;
  int count = 0;  // numbers given, an empty one counting as given
  int value[2] = {0, 0};
  bool empty[2] = {true, true};
};

seq_params parse_params(const unsigned char* body, size_t length) {
  seq_params params;
  if (length == 0) return params;
  params.count = 1;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char byte = body[i];
    if (byte == ';') {
      if (params.count == 2) {
        params.valid = false;
        return params;
      }
      ++params.count;
    } else if (byte >= '0' && byte <= '9') {
      int& value = params.value[params.count - 1];
      value = value * 10 + (byte - '0');
      if (value > max_param_value) value = max_param_value;
      params.empty[params.count - 1] = false;
    } else {
      params.valid = false;
      return params;
    }
  }
  return params;
}

bool valid_modifier(int param) { return param >= 2 && param <= max_modifier_param; }

// The extended code of a finished CSI (csi) or SS3 sequence, or 0 for one
// that names no key. body holds the bytes between introducer and final.
int decode_sequence(bool csi, const unsigned char* body, size_t length, unsigned char final) {
  const seq_params params = parse_params(body, length);
  if (!params.valid) return 0;
  const key_entry* key = nullptr;
  int modifier = 1;
  if (csi && final == '~') {
    if (params.count == 0 || params.empty[0]) return 0;
    if (params.count == 2) {
      modifier = params.value[1];
      if (!valid_modifier(modifier)) return 0;
    }
    key = find_key(seq_form::tilde, params.value[0]);
  } else {
    // A letter key with a modifier comes as "1;m" (older terminals send a bare "m").
    // No terminal sends m = 1 for a key, so "CSI 1;1R" stays what it is: a
    // cursor position report, which must not turn into F3. A lone "1" is the
    // key without modifiers, as the progressive keyboard protocol may send it.
    if (params.count == 2) {
      if (!params.empty[0] && params.value[0] != 1) return 0;
      modifier = params.value[1];
      if (!valid_modifier(modifier)) return 0;
    } else if (params.count == 1) {
      modifier = params.value[0];
      if (modifier != 1 && !valid_modifier(modifier)) return 0;
    }
    key = find_key(seq_form::letter, final);
  }
  return key ? code_for_modifier(*key, modifier) : 0;
}

// A key in the progressive keyboard protocol's own form, CSI key ; mods u,
// where each field may carry further ':'-separated values (alternate keys,
// the event type) and a third field the text; key is the unshifted key.
struct csi_u_key {
  bool valid = false;
  int key = 0;
  int modifier = 1;
  int event = 1;
};

csi_u_key parse_csi_u(const unsigned char* body, size_t length) {
  csi_u_key parsed;
  int field = 0;
  int sub = 0;
  bool key_given = false;
  int value = 0;
  bool digits = false;
  // Stores the number just ended where it belongs.
  auto store = [&]() {
    if (!digits) return;
    if (field == 0 && sub == 0) {
      parsed.key = value;
      key_given = true;
    } else if (field == 1 && sub == 0) {
      parsed.modifier = value;
    } else if (field == 1 && sub == 1) {
      parsed.event = value;
    }
  };
  for (size_t i = 0; i < length; ++i) {
    const unsigned char byte = body[i];
    if (byte >= '0' && byte <= '9') {
      value = value * 10 + (byte - '0');
      if (value > max_param_value) value = max_param_value;
      digits = true;
    } else if (byte == ':' || byte == ';') {
      store();
      if (byte == ';') {
        ++field;
        sub = 0;
      } else {
        ++sub;
      }
      value = 0;
      digits = false;
      if (field > 2) return parsed;
    } else {
      return parsed;
    }
  }
  store();
  parsed.valid = key_given && parsed.modifier >= 1 && parsed.modifier <= max_modifier_param;
  return parsed;
}

// What Ctrl with a character key gives on the PC, or -1 where the PC gives
// a key of its own (0 and 3 for Ctrl+2), or none (the character is kept).
int ctrl_code(int ch) {
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 1;
  switch (ch) {
    case '[':
      return 27;
    case '\\':
      return 28;
    case ']':
      return 29;
    case '6':
      return 30;
    case '-':
      return 31;
    case '2':
      return -1;
    default:
      return ch;
  }
}

void emit_csi_u_key(const csi_u_key& k, std::vector<int>& out) {
  if (k.event == kitty_release_event) return;
  const int bits = k.modifier - 1;
  const bool shift = bits & modifier_shift_bit;
  const bool alt = bits & modifier_alt_bit;
  const bool ctrl = bits & modifier_ctrl_bit;
  switch (k.key) {
    case kitty_esc:
      if (alt) {
        emit_extended(1, out);
      } else {
        out.push_back(esc_byte);
      }
      return;
    case kitty_enter:
      if (alt) {
        emit_extended(28, out);
      } else {
        out.push_back(ctrl ? '\n' : '\r');
      }
      return;
    case kitty_tab:
      if (ctrl) {
        emit_extended(148, out);
      } else if (alt) {
        emit_extended(165, out);
      } else if (shift) {
        emit_extended(15, out);
      } else {
        out.push_back('\t');
      }
      return;
    case kitty_backspace:
      if (alt) {
        emit_extended(14, out);
      } else {
        out.push_back(ctrl ? del_byte : backspace_code);
      }
      return;
    default:
      break;
  }
  for (const keypad_entry& pad : keypad_table) {
    if (pad.number != k.key) continue;
    if (pad.ch) {
      out.push_back(pad.ch);
    } else if (const key_entry* key = find_key(pad.form, pad.id)) {
      emit_extended(code_for_modifier(*key, k.modifier), out);
    }
    return;
  }
  if (k.key >= 0x20 && k.key < 0x7F) {
    const int ch = k.key;
    if (ctrl) {
      const int code = ctrl_code(ch);
      if (code < 0) {
        emit_extended(nul_scan_code, out);
      } else {
        out.push_back(code);
      }
    } else if (alt) {
      if (const int scan_code = alt_scan_code(static_cast<unsigned char>(ch))) {
        emit_extended(scan_code, out);
      } else {
        out.push_back(esc_byte);
        out.push_back(ch);
      }
    } else if (shift && ch >= 'a' && ch <= 'z') {
      out.push_back(ch - 'a' + 'A');
    } else {
      out.push_back(ch);
    }
    return;
  }
  // Any other character (a key of a national layout): itself, as typed. The
  // protocol's private-use numbers (function keys past F12, media and lock
  // keys) have no PC code and give nothing.
  const bool private_use = k.key >= 0xE000 && k.key <= 0xF8FF;
  if (k.key >= 0x80 && k.key <= 0x10FFFF && !private_use)
    out.push_back(cp437_code(static_cast<uint32_t>(k.key)));
}

// An answer to one of the console's queries: CSI ? digits;... and a final.
bool is_private_reply(const unsigned char* body, size_t length) {
  if (length < 2 || body[0] != '?') return false;
  for (size_t i = 1; i < length; ++i)
    if (!(body[i] >= '0' && body[i] <= '9') && body[i] != ';') return false;
  return true;
}

}  // namespace

void key_decoder::feed(const unsigned char* bytes, size_t count, int64_t now_ns,
                       std::vector<int>& out) {
  if (count == 0) return;
  // A sequence whose next byte came too late was typed by hand: settle it
  // before the new bytes are read.
  expire(now_ns, out);
  for (size_t i = 0; i < count; ++i) feed_byte(bytes[i], out);
  last_byte_ns_ = now_ns;
}

int64_t key_decoder::deadline_ns() const {
  if (!pending()) return -1;
  const int64_t own_ns = last_byte_ns_ + key_escape_timeout_ns;
  return may_begin_answer() && answer_until_ns_ > own_ns ? answer_until_ns_ : own_ns;
}

void key_decoder::expire(int64_t now_ns, std::vector<int>& out) {
  if (!pending() || now_ns < last_byte_ns_ + key_escape_timeout_ns) return;
  if (now_ns < deadline_ns()) {
    // The start of an answer, perhaps: what the bytes would be as keys is
    // kept in case it is none.
    if (settled_count_ == 0) settled_count_ = pending_count_;
    return;
  }
  settle_pending(out);
}

void key_decoder::clear_pending() {
  pending_count_ = 0;
  discarding_ = false;
  discarding_reply_ = false;
  settled_count_ = 0;
}

bool key_decoder::may_begin_answer() const {
  if (pending_count_ == 0 || pending_[0] != esc_byte) return false;
  if (discarding_) return discarding_reply_;
  if (pending_count_ >= 2 && pending_[1] != '[') return false;
  if (pending_count_ >= 3 && pending_[2] != '?') return false;
  for (size_t i = 3; i < pending_count_; ++i)
    if (!(pending_[i] >= '0' && pending_[i] <= '9') && pending_[i] != ';') return false;
  return true;
}

bool key_decoder::continues_answer(unsigned char byte) const {
  if (pending_count_ == 1) return byte == '[';
  if (pending_count_ == 2) return byte == '?';
  const bool parameter = (byte >= '0' && byte <= '9') || byte == ';';
  return parameter || (pending_count_ > 3 && (byte == 'c' || byte == 'u'));
}

void key_decoder::settle_pending(std::vector<int>& out) {
  const size_t settled = settled_count_;
  if (settled == 0 || discarding_) {
    resolve_pending(out);
    return;
  }
  unsigned char later[max_pending] = {};
  const size_t later_count = pending_count_ - settled;
  for (size_t i = 0; i < later_count; ++i) later[i] = pending_[settled + i];
  pending_count_ = settled;
  resolve_pending(out);
  for (size_t i = 0; i < later_count; ++i) feed_byte(later[i], out);
}

void key_decoder::start_key(unsigned char byte, std::vector<int>& out) {
  if (byte == esc_byte || utf8_length(byte) != 0) {
    pending_[0] = byte;
    pending_count_ = 1;
  } else {
    emit_plain_byte(byte, out);
  }
}

void key_decoder::feed_byte(unsigned char byte, std::vector<int>& out) {
  if (pending_count_ == 0) {
    start_key(byte, out);
  } else if (pending_[0] == esc_byte) {
    feed_escape_byte(byte, out);
  } else {
    feed_utf8_byte(byte, out);
  }
}

void key_decoder::feed_utf8_byte(unsigned char byte, std::vector<int>& out) {
  if (!utf8_continues(pending_, pending_count_, byte)) {
    // A broken character: its bytes are keys of their own, and the new byte
    // may start the next key.
    resolve_pending(out);
    start_key(byte, out);
    return;
  }
  pending_[pending_count_++] = byte;
  if (pending_count_ == utf8_length(pending_[0])) {
    out.push_back(cp437_code(utf8_code_point(pending_, pending_count_)));
    clear_pending();
  }
}

void key_decoder::feed_escape_byte(unsigned char byte, std::vector<int>& out) {
  if (settled_count_ > 0 && !discarding_ && !continues_answer(byte)) {
    // It waited for an answer and is none: the keys it would have been, and
    // this byte the next.
    settle_pending(out);
    feed_byte(byte, out);
    return;
  }
  if (discarding_) {
    // The rest of an over-long sequence: swallowed up to its final byte. An
    // answer keeps its form however long it is (xterm lists everything it
    // can do in its device attributes), and is still taken as the answer.
    if (is_final_byte(byte)) {
      if (discarding_reply_ && (byte == 'u' || byte == 'c'))
        replies_ |= byte == 'u' ? key_reply_keyboard_flags : key_reply_device_attributes;
      clear_pending();
    } else if (is_csi_body_byte(byte)) {
      if (!(byte >= '0' && byte <= '9') && byte != ';') discarding_reply_ = false;
    } else {
      clear_pending();
      start_key(byte, out);
    }
    return;
  }
  if (pending_count_ == 1) {
    if (byte == esc_byte) {
      // Two Esc keys typed ahead: the first is Esc, the second may still be
      // a prefix.
      out.push_back(esc_byte);
    } else if (byte == '[' || byte == 'O') {
      pending_[pending_count_++] = byte;
    } else if (const int scan_code = alt_scan_code(byte)) {
      clear_pending();
      emit_extended(scan_code, out);
    } else {
      // Alt with a key the PC has no Alt code for: Esc, then the key.
      clear_pending();
      out.push_back(esc_byte);
      start_key(byte, out);
    }
    return;
  }

  const bool csi = pending_[1] == '[';
  const bool linux_fn = csi && pending_count_ == 3 && pending_[2] == '[';
  const bool opens_linux_fn = csi && pending_count_ == 2 && byte == '[';
  const bool ends = is_final_byte(byte) && !opens_linux_fn;
  // "CSI [" takes exactly one more byte, its final.
  const bool continues =
      !linux_fn && (opens_linux_fn || (csi ? is_csi_body_byte(byte) : is_param_byte(byte)));
  if (!ends && !continues) {
    // Not part of a sequence: what came before was typed, and this byte
    // starts the next key.
    resolve_pending(out);
    start_key(byte, out);
    return;
  }
  if (pending_count_ == max_pending) {
    // Past the longest sequence kept: no key is this long, so drop it.
    if (ends) {
      if (csi && is_private_reply(pending_ + 2, pending_count_ - 2) && (byte == 'u' || byte == 'c'))
        replies_ |= byte == 'u' ? key_reply_keyboard_flags : key_reply_device_attributes;
      clear_pending();
    } else {
      discarding_ = true;
      discarding_reply_ = csi && is_private_reply(pending_ + 2, pending_count_ - 2) &&
                          ((byte >= '0' && byte <= '9') || byte == ';');
    }
    return;
  }
  if (!ends) {
    pending_[pending_count_++] = byte;
    return;
  }
  if (csi && !linux_fn) {
    const unsigned char* body = pending_ + 2;
    const size_t length = pending_count_ - 2;
    if (is_private_reply(body, length) && (byte == 'u' || byte == 'c')) {
      replies_ |= byte == 'u' ? key_reply_keyboard_flags : key_reply_device_attributes;
      clear_pending();
      return;
    }
    if (byte == 'u') {
      const csi_u_key key = parse_csi_u(body, length);
      clear_pending();
      if (key.valid) emit_csi_u_key(key, out);
      return;
    }
  }
  int scan_code = 0;
  if (linux_fn) {
    const key_entry* key = find_key(seq_form::linux_fn, byte);
    scan_code = key ? key->plain : 0;
  } else {
    scan_code = decode_sequence(csi, pending_ + 2, pending_count_ - 2, byte);
  }
  clear_pending();
  // A sequence that names no key (a report, a focus event) is swallowed.
  if (scan_code) emit_extended(scan_code, out);
}

void key_decoder::resolve_pending(std::vector<int>& out) {
  if (discarding_) {
    clear_pending();
    return;
  }
  unsigned char bytes[max_pending] = {};
  const size_t count = pending_count_;
  for (size_t i = 0; i < count; ++i) bytes[i] = pending_[i];
  clear_pending();
  if (count == 0) return;
  if (bytes[0] != esc_byte) {
    // Cut UTF-8: each byte stands for itself.
    for (size_t i = 0; i < count; ++i) out.push_back(bytes[i]);
    return;
  }
  if (count == 1) {
    out.push_back(esc_byte);
    return;
  }
  // An unfinished sequence was Alt with '[' or 'O', then ordinary keys. The
  // bytes after the introducer are all printable ASCII, keys by themselves.
  emit_extended(alt_scan_code(bytes[1]), out);
  for (size_t i = 2; i < count; ++i) emit_plain_byte(bytes[i], out);
}

int alt_key_code(unsigned char ch) { return alt_scan_code(ch); }

int cp437_code_of(uint32_t code_point) { return cp437_code(code_point); }

unsigned key_decoder::take_replies() {
  const unsigned replies = replies_;
  replies_ = 0;
  return replies;
}

int to_upper_code(int code) { return (code >= 'a' && code <= 'z') ? code - 'a' + 'A' : code; }

}  // namespace tonarello

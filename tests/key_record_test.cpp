#include "key_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys.h"

namespace tonarello {
namespace {

using codes = std::vector<int>;

struct record_case {
  const char* name;
  key_record record;
  codes expected;
};

key_record key(uint16_t vk, uint32_t ch = 0) {
  key_record r;
  r.virtual_key = vk;
  r.character = ch;
  return r;
}
key_record with_shift(key_record r) {
  r.shift = true;
  return r;
}
key_record with_ctrl(key_record r) {
  r.ctrl = true;
  return r;
}
key_record with_alt(key_record r) {
  r.alt = true;
  return r;
}

const std::vector<record_case> record_cases = {
    // Characters as typed; Ctrl with a letter types its control character.
    {"letter", key('A', 'a'), {'a'}},
    {"shifted_letter", with_shift(key('A', 'A')), {'A'}},
    {"ctrl_c_is_3", with_ctrl(key('C', 3)), {3}},
    {"ctrl_a_is_1", with_ctrl(key('A', 1)), {1}},
    {"ctrl_2_is_extended_3", with_ctrl(key(virtual_key::digit_2)), {0, 3}},
    {"beyond_ascii_in_cp437", key(0xDE, 0x00E9), {130}},
    {"not_in_cp437", key(0xDE, 0x20AC), {'?'}},
    {"altgr_character", with_alt(with_ctrl(key('Q', '@'))), {'@'}},
    {"repeated",
     [] {
       key_record r = key('S', 's');
       r.repeat = 3;
       return r;
     }(),
     {'s', 's', 's'}},
    // Esc, Enter, Tab and Backspace, whatever character the console gives.
    {"esc_without_character", key(virtual_key::escape), {27}},
    {"esc_with_character", key(virtual_key::escape, 27), {27}},
    {"alt_esc", with_alt(key(virtual_key::escape)), {0, 1}},
    {"enter", key(virtual_key::enter, '\r'), {13}},
    {"ctrl_enter", with_ctrl(key(virtual_key::enter, '\n')), {10}},
    {"alt_enter", with_alt(key(virtual_key::enter, '\r')), {0, 28}},
    {"tab", key(virtual_key::tab, '\t'), {9}},
    {"shift_tab", with_shift(key(virtual_key::tab, '\t')), {0, 15}},
    {"ctrl_tab", with_ctrl(key(virtual_key::tab)), {0, 148}},
    {"alt_tab", with_alt(key(virtual_key::tab, '\t')), {0, 165}},
    {"backspace", key(virtual_key::back, 8), {8}},
    {"ctrl_backspace", with_ctrl(key(virtual_key::back, 127)), {127}},
    {"alt_backspace", with_alt(key(virtual_key::back, 8)), {0, 14}},
    // Alt with a character key: its scan code, either case; Esc and the
    // key where the PC has no code.
    {"alt_letter", with_alt(key('Q', 'q')), {0, 16}},
    {"alt_shift_letter", with_alt(with_shift(key('Q', 'Q'))), {0, 16}},
    {"alt_digit", with_alt(key('1', '1')), {0, 120}},
    {"alt_space", with_alt(key(' ', ' ')), {27, ' '}},
    // Keys without a character, whatever the console puts beside them.
    {"left", key(virtual_key::left), {0, 75}},
    {"keypad_5", key(virtual_key::clear), {0, 76}},
    {"del_with_character", key(virtual_key::del, 0x7F), {0, 83}},
    {"f11", key(virtual_key::f1 + 10), {0, 133}},
    // Nothing: a release, a modifier alone, a key the PC has no code for.
    {"release",
     [] {
       key_record r = key('A', 'a');
       r.down = false;
       return r;
     }(),
     {}},
    {"shift_alone", with_shift(key(virtual_key::shift)), {}},
    {"right_alt_alone", with_alt(key(virtual_key::right_alt)), {}},
    {"caps_lock", key(virtual_key::caps_lock), {}},
    {"f13", key(virtual_key::f12 + 1), {}},
};

class KeyRecordCodes : public testing::TestWithParam<record_case> {};

TEST_P(KeyRecordCodes, GivesThePcCodes) {
  codes out;
  key_record_codes(GetParam().record, out);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyRecordCodes, testing::ValuesIn(record_cases),
                         [](const testing::TestParamInfo<record_case>& info) {
                           return std::string(info.param.name);
                         });

// Every key without a character, alone and with each modifier, gives what
// the key decoder gives for xterm's sequence of the same key: the two
// editions read the same keys as the same codes.
TEST(KeyRecordCodes, AgreeWithTheTerminalsKeys) {
  struct named_key {
    uint16_t vk;
    std::string name;  // xterm's: a final letter, or the number before ~
    bool tilde;
  };
  std::vector<named_key> keys = {
      {virtual_key::up, "A", false},       {virtual_key::down, "B", false},
      {virtual_key::right, "C", false},    {virtual_key::left, "D", false},
      {virtual_key::home, "H", false},     {virtual_key::end, "F", false},
      {virtual_key::clear, "E", false},    {virtual_key::insert, "2", true},
      {virtual_key::del, "3", true},       {virtual_key::page_up, "5", true},
      {virtual_key::page_down, "6", true}, {virtual_key::f1, "P", false},
      {virtual_key::f1 + 1, "Q", false},   {virtual_key::f1 + 2, "R", false},
      {virtual_key::f1 + 3, "S", false},
  };
  const char* const function_numbers[] = {"15", "17", "18", "19", "20", "21", "23", "24"};
  for (int i = 0; i < 8; ++i)
    keys.push_back({static_cast<uint16_t>(virtual_key::f1 + 4 + i), function_numbers[i], true});
  // xterm's modifier parameter: 1 plus Shift 1, Alt 2, Ctrl 4.
  const struct {
    const char* name;
    int param;
  } modifiers[] = {{"alone", 1}, {"shift", 2}, {"alt", 3}, {"ctrl", 5}};
  for (const named_key& k : keys) {
    for (const auto& m : modifiers) {
      key_record r = key(k.vk);
      r.shift = m.param == 2;
      r.alt = m.param == 3;
      r.ctrl = m.param == 5;
      std::string sequence = "\x1b[";
      if (k.tilde)
        sequence += k.name + (m.param > 1 ? ";" + std::to_string(m.param) : "") + "~";
      else
        sequence += (m.param > 1 ? "1;" + std::to_string(m.param) : "") + k.name;
      key_decoder decoder;
      codes expected;
      decoder.feed(reinterpret_cast<const unsigned char*>(sequence.data()), sequence.size(), 0,
                   expected);
      codes out;
      key_record_codes(r, out);
      EXPECT_EQ(out, expected) << "virtual key " << k.vk << " " << m.name;
    }
  }
}

}  // namespace
}  // namespace tonarello

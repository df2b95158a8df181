/*
 * Checks how key_decoder turns a terminal's bytes into PC key codes, where a key without a
 * character comes as 0 and then a second code. The tests pass bytes through decode, which stands
 * for one read at a given moment, while the decoder carries an unfinished sequence from read to
 * read. Time is only a number handed in, so timeouts run without sleeping: feed sets or moves a
 * deadline, and expire at or after it settles what is left. Answers to the start-up queries are
 * collected apart from the keys as bits by take_replies, and await_answer stretches the wait while
 * one is due.
 */
#include "keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tonarello {
namespace {

using codes = std::vector<int>;

// The tables' times are in milliseconds; the decoder takes nanoseconds.
constexpr int64_t ms = 1000000;

// One row of the main table, run by three tests that cut the same bytes differently. The expected
// codes are a flat list, so two arrow keys are four numbers: 0, 72, 0, 80.
struct decode_case {
  const char* name;
  std::string bytes;
  codes expected;
};

// Kept as strings and joined with +, because a hex escape in a literal takes in every hex digit
// after it: ESC and then a written as one literal would be read as the number 0x1ba. They must
// stand above the tables, since the globals of one file are initialised in the order they are
// defined.
const std::string esc = "\x1b";
const std::string csi = "\x1b[";
const std::string ss3 = "\x1bO";

// Builds inputs longer than the decoder keeps for a key: repeated("1;", 150) is 300 bytes of
// parameters. With times at 0 it gives an empty string.
std::string repeated(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Each input is complete: nothing may be left waiting for a timeout.
const std::vector<decode_case> decode_cases = {
    // Plain bytes.
    {"letters_and_digits", "aZ5 ", {'a', 'Z', '5', ' '}},
    {"enter_is_cr", "\r", {13}},
    {"ctrl_c", "\x03", {3}},
    {"tab", "\t", {9}},
    {"backspace_del_is_8", "\x7f", {8}},
    {"nul_is_extended_3", std::string(1, '\0'), {0, 3}},

    // Cursor and editing keys, CSI and SS3 forms.
    {"csi_arrows", csi + "A" + csi + "B" + csi + "C" + csi + "D", {0, 72, 0, 80, 0, 77, 0, 75}},
    {"ss3_arrows", ss3 + "A" + ss3 + "B" + ss3 + "C" + ss3 + "D", {0, 72, 0, 80, 0, 77, 0, 75}},
    {"home_end_letters",
     csi + "H" + csi + "F" + ss3 + "H" + ss3 + "F",
     {0, 71, 0, 79, 0, 71, 0, 79}},
    {"home_end_tilde",
     csi + "1~" + csi + "7~" + csi + "4~" + csi + "8~",
     {0, 71, 0, 71, 0, 79, 0, 79}},
    {"ins_del_pgup_pgdn",
     csi + "2~" + csi + "3~" + csi + "5~" + csi + "6~",
     {0, 82, 0, 83, 0, 73, 0, 81}},
    {"keypad_centre", csi + "E", {0, 76}},
    {"shift_tab", csi + "Z", {0, 15}},

    // Function keys in each terminal's form.
    {"ss3_f1_f4", ss3 + "P" + ss3 + "Q" + ss3 + "R" + ss3 + "S", {0, 59, 0, 60, 0, 61, 0, 62}},
    {"old_xterm_f1_f4",
     csi + "11~" + csi + "12~" + csi + "13~" + csi + "14~",
     {0, 59, 0, 60, 0, 61, 0, 62}},
    {"f5_f12",
     csi + "15~" + csi + "17~" + csi + "18~" + csi + "19~" + csi + "20~" + csi + "21~" + csi +
         "23~" + csi + "24~",
     {0, 63, 0, 64, 0, 65, 0, 66, 0, 67, 0, 68, 0, 133, 0, 134}},
    {"linux_console_f1_f5",
     csi + "[A" + csi + "[B" + csi + "[C" + csi + "[D" + csi + "[E",
     {0, 59, 0, 60, 0, 61, 0, 62, 0, 63}},

    // xterm modifier parameters.
    {"ctrl_arrows",
     csi + "1;5A" + csi + "1;5B" + csi + "1;5C" + csi + "1;5D",
     {0, 141, 0, 145, 0, 116, 0, 115}},
    {"alt_arrows",
     csi + "1;3A" + csi + "1;3B" + csi + "1;3C" + csi + "1;3D",
     {0, 152, 0, 160, 0, 157, 0, 155}},
    {"shift_arrow_is_plain", csi + "1;2A" + csi + "1;2H", {0, 72, 0, 71}},
    {"ctrl_alt_home_end",
     csi + "1;5H" + csi + "1;5F" + csi + "1;3H" + csi + "1;3F",
     {0, 119, 0, 117, 0, 151, 0, 159}},
    {"modified_editing_keys",
     csi + "5;5~" + csi + "6;5~" + csi + "2;5~" + csi + "3;5~" + csi + "5;3~" + csi + "6;3~" + csi +
         "2;3~" + csi + "3;3~",
     {0, 132, 0, 118, 0, 146, 0, 147, 0, 153, 0, 161, 0, 162, 0, 163}},
    {"modified_f1_f4_csi", csi + "1;2P" + csi + "1;5Q" + csi + "1;3S", {0, 84, 0, 95, 0, 107}},
    {"modified_f1_f4_ss3", ss3 + "1;3R" + ss3 + "2Q", {0, 106, 0, 85}},
    {"modified_f5_f10", csi + "15;2~" + csi + "17;5~" + csi + "21;3~", {0, 88, 0, 99, 0, 113}},
    {"modified_f11_f12",
     csi + "23;2~" + csi + "24;2~" + csi + "23;5~" + csi + "24;5~" + csi + "23;3~" + csi + "24;3~",
     {0, 135, 0, 136, 0, 137, 0, 138, 0, 139, 0, 140}},
    {"ctrl_beats_alt_beats_shift",
     csi + "1;8A" + csi + "1;7P" + csi + "1;4P" + csi + "1;6B",
     {0, 141, 0, 94, 0, 104, 0, 145}},
    {"meta_bit_ignored", csi + "1;9A" + csi + "1;13A", {0, 72, 0, 141}},
    {"no_pc_code_gives_plain", csi + "1;5E" + csi + "1;3Z", {0, 76, 0, 15}},
    {"empty_first_param", csi + ";5A", {0, 141}},

    // Progressive keyboard protocol: CSI key ; modifiers u, the key unshifted.
    {"kitty_esc_at_once", csi + "27u", {27}},
    {"kitty_esc_then_5_is_two_keys", csi + "27u5", {27, '5'}},
    {"kitty_esc_esc", csi + "27u" + csi + "27u", {27, 27}},
    {"kitty_alt_esc", csi + "27;3u", {0, 1}},
    {"kitty_alt_letters",
     csi + "110;3u" + csi + "97;3u" + csi + "110;4u" + csi + "113;3u",
     {0, 49, 0, 30, 0, 49, 0, 16}},
    {"kitty_alt_digits_any_shift",
     csi + "49;3u" + csi + "53;3u" + csi + "53;4u",
     {0, 120, 0, 124, 0, 124}},
    {"kitty_alt_without_pc_code", csi + "32;3u", {27, ' '}},
    {"kitty_ctrl_letters",
     csi + "97;5u" + csi + "99;5u" + csi + "122;5u" + csi + "99;6u",
     {1, 3, 26, 3}},
    {"kitty_ctrl_punctuation",
     csi + "91;5u" + csi + "92;5u" + csi + "93;5u" + csi + "54;5u" + csi + "45;5u" + csi + "50;5u",
     {27, 28, 29, 30, 31, 0, 3}},
    {"kitty_ctrl_beats_alt", csi + "120;7u", {24}},
    {"kitty_ctrl_without_pc_code_keeps_the_key", csi + "49;5u" + csi + "32;5u", {'1', ' '}},
    {"kitty_enter_modified",
     csi + "13u" + csi + "13;2u" + csi + "13;3u" + csi + "13;5u",
     {13, 13, 0, 28, 10}},
    {"kitty_tab_modified",
     csi + "9u" + csi + "9;2u" + csi + "9;3u" + csi + "9;5u",
     {9, 0, 15, 0, 165, 0, 148}},
    {"kitty_backspace_modified", csi + "127u" + csi + "127;3u" + csi + "127;5u", {8, 0, 14, 127}},
    {"kitty_plain_and_shifted_letters", csi + "97u" + csi + "97;2u", {'a', 'A'}},
    {"kitty_lock_and_super_bits_ignored",
     csi + "97;197u" + csi + "1;129A" + csi + "1;133A" + csi + "110;11u",
     {1, 0, 72, 0, 141, 0, 49}},
    {"kitty_keypad_characters",
     csi + "57399u" + csi + "57404u" + csi + "57409u" + csi + "57413u" + csi + "57414u",
     {'0', '5', '.', '+', 13}},
    {"kitty_keypad_cursor_keys",
     csi + "57417u" + csi + "57419;5u" + csi + "57421u" + csi + "57426;3u" + csi + "57427u",
     {0, 75, 0, 141, 0, 73, 0, 163, 0, 76}},
    {"kitty_cursor_and_function_forms",
     csi + "1A" + csi + "P" + csi + "1;5P" + csi + "13~" + csi + "13;2~",
     {0, 72, 0, 59, 0, 94, 0, 61, 0, 86}},
    {"kitty_extra_fields",
     csi + "97:65;3u" + csi + "97;3:1u" + csi + "97;3:2u" + csi + "97;1;97u",
     {0, 30, 0, 30, 0, 30, 'a'}},
    {"kitty_release_gives_nothing", csi + "97;3:3u" + csi + "27;1:3u" + "q", {'q'}},
    {"kitty_national_character", csi + "233u" + csi + "233;3u", {130, 130}},
    {"kitty_keys_without_pc_code_vanish",
     csi + "57376u" + csi + "57441u" + csi + "57362u" + "q",
     {'q'}},
    {"kitty_bad_forms_swallowed",
     csi + "u" + csi + ";5u" + csi + "97;0u" + csi + "97;257u" + csi + "97;1;97;1u" + csi + "9 7u" +
         "q",
     {'q'}},

    // xterm without metaSendsEscape sends Alt+N as N with the eighth bit
    // set, in UTF-8 "\xc3\xae". That is also the character a keyboard types
    // for i with a circumflex, so it stays that character; xterm is asked to
    // send ESC N instead while the program runs.
    {"eight_bit_alt_form_is_the_character", "\xc3\xae\xc2\xb1", {140, 241}},

    // Alt with a character key.
    {"alt_letters_both_cases",
     esc + "a" + esc + "A" + esc + "m" + esc + "Q",
     {0, 30, 0, 30, 0, 50, 0, 16}},
    {"alt_digits",
     esc + "1" + esc + "9" + esc + "0" + esc + "-" + esc + "=",
     {0, 120, 0, 128, 0, 129, 0, 130, 0, 131}},
    {"alt_punctuation",
     esc + "]" + esc + ";" + esc + "'" + esc + "`" + esc + "\\" + esc + "," + esc + "." + esc + "/",
     {0, 27, 0, 39, 0, 40, 0, 41, 0, 43, 0, 51, 0, 52, 0, 53}},
    {"alt_backspace_enter_tab", esc + "\x7f" + esc + "\r" + esc + "\t", {0, 14, 0, 28, 0, 165}},
    {"alt_without_pc_code", esc + "!" + esc + "\x01" + esc + "\x7e", {27, '!', 27, 1, 27, '~'}},
    {"alt_with_utf8", esc + "\xc3\xa9", {27, 130}},
    {"esc_esc_then_alt", esc + esc + "x", {27, 0, 45}},
    {"esc_esc_then_arrow", esc + esc + "[A", {27, 0, 72}},

    // A byte that cannot continue a sequence ends it as typed keys.
    {"esc_in_csi_restarts", csi + "1" + csi + "A", {0, 26, '1', 0, 72}},
    {"control_in_csi", csi + "\r", {0, 26, 13}},
    {"control_in_ss3", ss3 + "2\x01", {0, 24, '2', 1}},
    {"control_in_linux_fn", csi + "[\r", {0, 26, '[', 13}},

    // Sequences that name no key vanish without taking the next key along.
    {"cursor_report_swallowed", csi + "12;40R" + "q", {'q'}},
    {"cursor_report_at_home_swallowed", csi + "1;1R" + "q", {'q'}},
    {"focus_events_swallowed", csi + "I" + csi + "O" + "q", {'q'}},
    {"private_reply_swallowed", csi + "?1;2c" + "q", {'q'}},
    {"unknown_tilde_swallowed", csi + "99~" + csi + "200~" + csi + "16~" + "q", {'q'}},
    {"three_params_swallowed", csi + "1;5;3A" + "q", {'q'}},
    {"bad_modifier_swallowed",
     csi + "1;257A" + csi + "1;0A" + csi + "2;5A" + csi + "3;257~" + csi + "5;0~" + "q",
     {'q'}},
    {"unknown_ss3_swallowed", ss3 + "x" + "q", {'q'}},
    {"unknown_linux_fn_swallowed", csi + "[Z" + "q", {'q'}},
    {"huge_param_swallowed", csi + "99999999999999999999~" + "q", {'q'}},
    // 32 bytes in all is the longest sequence decoded; one more and it goes.
    {"longest_sequence_decoded", csi + std::string(28, '0') + "3~", {0, 83}},
    {"over_long_dropped", csi + std::string(29, '0') + "3~" + "q", {'q'}},
    {"very_long_dropped", csi + std::string(500, ';') + "A" + "q", {'q'}},
    {"over_long_ended_by_control", csi + std::string(40, '1') + "\r", {13}},

    // UTF-8 characters become code page 437 codes.
    {"utf8_latin",
     "\xc3\xa9\xc3\xbc\xc3\xa4\xc3\xb6\xc3\x9f\xc2\xa3\xc3\xb1",
     {130, 129, 132, 148, 225, 156, 164}},
    {"utf8_three_byte_in_cp437", "\xe2\x96\x88", {219}},
    {"utf8_without_cp437", "\xe2\x82\xac\xf0\x9f\x98\x80", {'?', '?'}},
    {"stray_continuation", "\x80\xbf", {128, 191}},
    {"lead_then_ascii",
     "\xc3"
     "A",
     {195, 'A'}},
    {"lead_then_esc_sequence", "\xc3" + csi + "A", {195, 0, 72}},
    {"overlong_encoding", "\xc0\xaf\xe0\x80\xaf", {192, 175, 224, 128, 175}},
    {"surrogate", "\xed\xa0\x80", {237, 160, 128}},
    {"past_unicode", "\xf4\x90\x80\x80\xff", {244, 144, 128, 128, 255}},
};

// Returns only the codes completed by this one read; what is unfinished stays in the decoder, so a
// caller that cuts its input must append the parts in order. The length goes along with the
// pointer, so a NUL byte is fed like any other.
codes decode(key_decoder& decoder, const std::string& bytes, int64_t now_ns) {
  codes out;
  decoder.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), now_ns, out);
  return out;
}

// Carries no state of its own: each test makes its own decoder, so that a sequence left over from
// one row can't change the next.
class KeyDecoderTable : public testing::TestWithParam<decode_case> {};

// The plainest reading, with the whole input in one call; the two tests after it must reach the
// same codes by other cuts.
TEST_P(KeyDecoderTable, AllAtOnce) {
  key_decoder decoder;
  EXPECT_EQ(decode(decoder, GetParam().bytes, 0), GetParam().expected);
  // A right list of codes is not enough: an item still waiting would come out later as a stray key
  // or swallow part of the next one.
  EXPECT_FALSE(decoder.pending());
}

// The clock stays at 0 for every byte, so no timeout falls between them. This shows that each
// state of the parser survives the end of a read, even in the middle of a UTF-8 character.
TEST_P(KeyDecoderTable, ByteByByte) {
  key_decoder decoder;
  codes out;
  for (char byte : GetParam().bytes) {
    // A string of one counted byte, so that the NUL of nul_is_extended_3 is fed too; made from a C
    // string it would be empty.
    const codes part = decode(decoder, std::string(1, byte), 0);
    out.insert(out.end(), part.begin(), part.end());
  }
  EXPECT_EQ(out, GetParam().expected);
  EXPECT_FALSE(decoder.pending());
}

// Both parts are non-empty: the three bytes of an arrow key are cut after byte 1 and after byte 2.
// An input of one byte has no such cut, and the loop doesn't run for it.
TEST_P(KeyDecoderTable, SplitAtEveryPoint) {
  const std::string& bytes = GetParam().bytes;
  for (size_t split = 1; split < bytes.size(); ++split) {
    // A new decoder for each cut, so that a failure at one split can't spoil those after it.
    key_decoder decoder;
    codes out = decode(decoder, bytes.substr(0, split), 0);
    const codes rest = decode(decoder, bytes.substr(split), 0);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, GetParam().expected) << "split after byte " << split;
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyDecoderTable, testing::ValuesIn(decode_cases),
                         [](const testing::TestParamInfo<decode_case>& info) {
                           // The row's name becomes part of the test's name, where googletest
                           // takes only letters, digits and underscores and wants no name twice in
                           // a table.
                           return std::string(info.param.name);
                         });

// Keys and answers are expected side by side: in both_among_keys the codes are a, b and 27, while
// both answer bits are set and neither answer leaves a code.
struct reply_case {
  const char* name;
  std::string bytes;
  codes expected;
  // The key_reply_ bits joined with or; 0 where the sequence looks like an answer but must be
  // swallowed without being counted as one.
  unsigned replies;
};

class KeyDecoderReplies : public testing::TestWithParam<reply_case> {};

// The terminal's answers to the start-up queries come among the keys typed
// meanwhile: they are recognised, and never become keys.
TEST_P(KeyDecoderReplies, AreToldApartFromKeys) {
  const std::string& bytes = GetParam().bytes;
  // Starts at 0, unlike the split in the key table, so the first pass feeds an empty read and then
  // the whole input. An empty read must therefore give no code and change nothing.
  for (size_t split = 0; split < bytes.size(); ++split) {
    key_decoder decoder;
    codes out = decode(decoder, bytes.substr(0, split), 0);
    const codes rest = decode(decoder, bytes.substr(split), 0);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, GetParam().expected) << "split after byte " << split;
    // Asked for only after both parts, so an answer completed in the first read must still be held
    // after the second.
    EXPECT_EQ(decoder.take_replies(), GetParam().replies) << "split after byte " << split;
    EXPECT_EQ(decoder.take_replies(), 0u) << "taking the replies clears them";
  }
}

// The rows with 0 mark the edges of the form: an answer needs digits, so ?u is none while ?0u is
// one, and the marker must be ?, so > is none. A $ before the last letter also rules it out,
// however long the sequence is.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyDecoderReplies,
    testing::ValuesIn(std::vector<reply_case>{
        {"keyboard_flags", csi + "?1u", {}, key_reply_keyboard_flags},
        {"keyboard_flags_none_set", csi + "?0u", {}, key_reply_keyboard_flags},
        {"device_attributes", csi + "?62;22c", {}, key_reply_device_attributes},
        {"old_device_attributes", csi + "?1;2c", {}, key_reply_device_attributes},
        {"both_among_keys",
         "a" + csi + "?1u" + "b" + csi + "?64;1;9c" + csi + "27u",
         {'a', 'b', 27},
         key_reply_keyboard_flags | key_reply_device_attributes},
        // xterm lists all it can do: 35 bytes, longer than any key.
        {"xterm_device_attributes",
         csi + "?64;1;2;6;9;15;16;17;18;21;22;28c" + "q",
         {'q'},
         key_reply_device_attributes},
        {"device_attributes_of_any_length",
         "a" + csi + "?" + repeated("1;", 150) + "1c" + "b",
         {'a', 'b'},
         key_reply_device_attributes},
        {"long_flags_answer", csi + "?" + repeated("0", 40) + "1u", {}, key_reply_keyboard_flags},
        {"a_long_sequence_of_another_form_is_no_answer",
         csi + "?" + repeated("1;", 20) + "1$c" + csi + repeated("1;", 20) + "1c" + "q",
         {'q'},
         0},
        {"secondary_attributes_are_no_answer_of_ours", csi + ">41;380;0c" + "q", {'q'}, 0},
        {"query_echoed_is_no_answer", csi + "?u" + "q", {'q'}, 0},
        {"other_private_reports_are_not_answers", csi + "?1;2$y" + csi + "?12n" + "q", {'q'}, 0},
    }),
    [](const testing::TestParamInfo<reply_case>& info) { return std::string(info.param.name); });

// Feeding at start_ns gives a deadline 50 ms on; the fixture keeps the
// arithmetic in one place.
class KeyDecoderTimeout : public testing::Test {
 protected:
  // Well away from 0, so that a deadline counted from zero, and not from the moment of the feed,
  // would be seen: it would be 50 ms where 1050 ms is expected.
  static constexpr int64_t start_ns = 1000 * ms;
  static constexpr int64_t deadline = start_ns + key_escape_timeout_ns;

  codes feed(const std::string& bytes, int64_t now_ns) { return decode(decoder_, bytes, now_ns); }
  // Starts from an empty list, so it returns just what this call settled and nothing that an
  // earlier feed gave.
  codes expire(int64_t now_ns) {
    codes out;
    decoder_.expire(now_ns, out);
    return out;
  }

  // Shared by feed and expire within a test. googletest builds the fixture anew for each test, so
  // none starts with another's pending bytes.
  key_decoder decoder_;
};

// Fixes the edge of the timeout: one nanosecond before the deadline the Esc still waits, and at
// the deadline itself it is settled.
TEST_F(KeyDecoderTimeout, LoneEscWaitsThenIsEsc) {
  EXPECT_EQ(feed(esc, start_ns), codes{});
  EXPECT_TRUE(decoder_.pending());
  EXPECT_EQ(decoder_.deadline_ns(), deadline);
  EXPECT_EQ(expire(deadline - 1), codes{});
  EXPECT_TRUE(decoder_.pending());
  EXPECT_EQ(expire(deadline), codes{27});
  EXPECT_FALSE(decoder_.pending());
  // -1 means that no deadline is set, which a caller must tell apart from a moment already past.
  EXPECT_EQ(decoder_.deadline_ns(), -1);
  // The Esc is given out once; asking again long after finds nothing to settle.
  EXPECT_EQ(expire(deadline + 1000 * ms), codes{});
}

// No expire is called here: feed itself must settle the overdue Esc before it looks at the new
// byte. A read that comes late thus gives 27 and then a, even if nobody woke at the deadline.
TEST_F(KeyDecoderTimeout, ByteAfterDeadlineIsAKeyOfItsOwn) {
  EXPECT_EQ(feed(esc, start_ns), codes{});
  EXPECT_EQ(feed("a", deadline), (codes{27, 'a'}));
  EXPECT_FALSE(decoder_.pending());
}

// The other side of the same edge: one nanosecond earlier the byte still belongs to the ESC, and
// the pair is Alt+A, 0 and 30.
TEST_F(KeyDecoderTimeout, ByteBeforeDeadlineMakesAlt) {
  EXPECT_EQ(feed(esc, start_ns), codes{});
  EXPECT_EQ(feed("a", deadline - 1), (codes{0, 30}));
}

// The second ESC proves the first to be a key of its own, so one 27 comes at once. The second may
// still begin a sequence and has to wait.
TEST_F(KeyDecoderTimeout, EscEscGivesTwoEscapes) {
  EXPECT_EQ(feed(esc + esc, start_ns), codes{27});
  EXPECT_TRUE(decoder_.pending());
  EXPECT_EQ(expire(deadline), codes{27});
  EXPECT_FALSE(decoder_.pending());
}

// Each byte moves the deadline on. ESC at 1000 ms would settle at 1050, but the bracket at 1040
// makes that 1090, so expire at 1050 does nothing and the A at 1080 completes the up arrow.
TEST_F(KeyDecoderTimeout, DeadlineFollowsTheLastByte) {
  EXPECT_EQ(feed(esc, start_ns), codes{});
  EXPECT_EQ(feed("[", start_ns + 40 * ms), codes{});
  EXPECT_EQ(decoder_.deadline_ns(), start_ns + 40 * ms + key_escape_timeout_ns);
  EXPECT_EQ(expire(deadline), codes{});
  EXPECT_EQ(feed("A", start_ns + 80 * ms), (codes{0, 72}));
}

// Bytes as a terminal sends them: each part at its moment.
struct timed_part {
  // Parts must be listed in order of time, since the test settles and feeds them as they stand.
  int64_t at_ms;
  std::string bytes;
};

// Adds to the bytes the moment up to which an answer is due, so that the same cut can be tried
// with and without the longer wait: ESC at 100 ms and the rest at 200 is an answer with the bound
// at 1000 and seven keys without one.
struct awaited_case {
  const char* name;
  int64_t answer_until_ms;  // the answer to the start-up questions is due until then; -1: none is
  std::vector<timed_part> parts;
  codes expected;
  unsigned replies;
};

// googletest finds this by the argument's type and prints the row's name; without it a failure
// would show the parameter as raw bytes.
void PrintTo(const awaited_case& c, std::ostream* out) { *out << c.name; }

class KeyDecoderAwaitingAnswer : public testing::TestWithParam<awaited_case> {};

// Driven as the run drives it: each unfinished sequence settled at its
// deadline if no byte came first, the answer no longer awaited once it has
// come. While it is due, an answer cut anywhere is still the answer; bytes
// that make none are the keys they would be without the wait; and past its
// bound nothing waits longer than the escape timeout.
TEST_P(KeyDecoderAwaitingAnswer, AnAnswerCutUpIsNoKeys) {
  const awaited_case& c = GetParam();
  key_decoder decoder;
  // The mark for no answer is passed as it is and not scaled: times ms it would be -1000000.
  decoder.await_answer(c.answer_until_ms < 0 ? -1 : c.answer_until_ms * ms);
  codes out;
  unsigned replies = 0;
  int64_t last_ns = 0;
  // Plays the part of a caller that wakes at each deadline up to now_ns. A deadline equal to
  // now_ns is settled too, so a byte arriving at that very moment finds the old item gone.
  const auto settle_until = [&](int64_t now_ns) {
    while (decoder.pending() && decoder.deadline_ns() <= now_ns) {
      // Read before expire, which changes it, and used as the time of the call, as if the caller
      // had woken exactly then.
      const int64_t deadline = decoder.deadline_ns();
      // The wait may last until the answer's bound or one timeout after the last byte, whichever
      // is later. With the bound at 1000 ms, an ESC at 100 may wait until 1000, but one at 1200
      // only until 1250.
      EXPECT_LE(deadline, std::max(c.answer_until_ms * ms, last_ns + key_escape_timeout_ns))
          << "waits past the answer's bound";
      decoder.expire(deadline, out);
    }
  };
  for (const timed_part& part : c.parts) {
    // Must come before the feed, so that what ran out between two parts gives its codes ahead of
    // the new ones.
    settle_until(part.at_ms * ms);
    // Set only after settling, because the limit checked there counts from the part before this
    // one.
    last_ns = part.at_ms * ms;
    const codes got = decode(decoder, part.bytes, part.at_ms * ms);
    out.insert(out.end(), got.begin(), got.end());
    // Taking clears the bits, so each part's are gathered in replies for the check at the end.
    const unsigned seen = decoder.take_replies();
    // Only the device attributes end the wait. After the keyboard flags alone the decoder goes on
    // awaiting, as the other answer may still follow.
    if (seen & key_reply_device_attributes) decoder.await_answer(-1);
    replies |= seen;
  }
  // Late enough for whatever still waits: with the bound at 1000 ms and the last part at 1300,
  // this settles up to 1350.
  settle_until(std::max(c.answer_until_ms, c.parts.back().at_ms) * ms + key_escape_timeout_ns);
  EXPECT_FALSE(decoder.pending());
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(replies, c.replies);
}

// While an answer is due, a late part counts as a continuation only if it makes an answer. With
// ESC at 100 ms, [A at 300 is past the usual 150 and gives three keys, not an arrow; in
// keys_at_once_are_unchanged the gap from 130 to 160 is within the timeout, and [B is still the
// down arrow.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyDecoderAwaitingAnswer,
    testing::ValuesIn(std::vector<awaited_case>{
        // Where no answer is due, ESC settles after its timeout as typed.
        {"none_due_a_cut_answer_is_keys",
         -1,
         {{100, esc}, {200, "[?62;c"}},
         {27, '[', '?', '6', '2', ';', 'c'},
         0},
        {"cut_after_esc", 1000, {{100, esc}, {200, "[?62;c"}}, {}, key_reply_device_attributes},
        {"cut_after_csi", 1000, {{100, csi}, {250, "?62;c"}}, {}, key_reply_device_attributes},
        {"cut_in_its_parameters",
         1000,
         {{100, csi + "?6"}, {400, "2"}, {700, ";c"}},
         {},
         key_reply_device_attributes},
        {"flags_answer_cut", 1000, {{100, esc}, {200, "[?1u"}}, {}, key_reply_keyboard_flags},
        // xterm's, past the longest key the decoder keeps.
        {"long_answer_cut",
         1000,
         {{100, csi + "?64;1;2;6;9;15;16;17;18;21;22"}, {300, ";28c"}, {400, "q"}},
         {'q'},
         key_reply_device_attributes},
        {"lone_esc_is_esc_at_the_bound", 1000, {{100, esc}}, {27}, 0},
        {"esc_then_a_key_later_are_two_keys", 1000, {{100, esc}, {300, "a"}}, {27, 'a'}, 0},
        {"esc_then_bracket_and_a_later_are_three_keys",
         1000,
         {{100, esc}, {300, "[A"}},
         {27, '[', 'A'},
         0},
        {"esc_then_csi_question_c_later_is_no_answer",
         1000,
         {{100, esc}, {300, "[?c"}},
         {27, '[', '?', 'c'},
         0},
        {"esc_typed_then_the_answer",
         1000,
         {{100, esc}, {500, csi + "?62;c"}},
         {27},
         key_reply_device_attributes},
        {"keys_at_once_are_unchanged",
         1000,
         {{100, esc + "a" + csi + "A"}, {130, esc}, {160, "[B"}},
         {0, 30, 0, 72, 0, 80},
         0},
        {"past_the_bound_esc_waits_its_timeout_only",
         1000,
         {{1200, esc}, {1300, "[?62;c"}},
         {27, '[', '?', '6', '2', ';', 'c'},
         0},
    }),
    [](const testing::TestParamInfo<awaited_case>& info) { return std::string(info.param.name); });

// Walks one decoder through the three lengths of wait: up to the bound while an answer is due, the
// plain timeout once none is, and the plain timeout again when the bytes can't begin an answer.
TEST(KeyDecoderAwaiting, ALoneEscWaitsUntilTheAnswersBoundThenForItsTimeoutOnly) {
  key_decoder decoder;
  decoder.await_answer(1000 * ms);
  EXPECT_EQ(decode(decoder, esc, 100 * ms), codes{});
  EXPECT_EQ(decoder.deadline_ns(), 1000 * ms);
  codes out;
  // Long past the usual 150 ms, and still nothing is settled, since the rest of an answer could
  // come until 1000.
  decoder.expire(999 * ms, out);
  EXPECT_TRUE(out.empty());
  decoder.expire(1000 * ms, out);
  EXPECT_EQ(out, codes{27});
  // Once the answer has come, nothing is awaited.
  decoder.await_answer(-1);
  // The Esc before this one was settled at the bound, so this one starts with nothing pending.
  EXPECT_EQ(decode(decoder, esc, 2000 * ms), codes{});
  EXPECT_EQ(decoder.deadline_ns(), 2000 * ms + key_escape_timeout_ns);
  // A sequence of no answer's form never waits longer.
  decoder.await_answer(5000 * ms);
  EXPECT_EQ(decode(decoder, "O", 2010 * ms), codes{});
  // An awaited answer begins with ESC and a bracket, so the O rules it out: the deadline is 2060
  // ms, one timeout after the O, and not the bound at 5000.
  EXPECT_EQ(decoder.deadline_ns(), 2010 * ms + key_escape_timeout_ns);
}

// Here the bytes stop in the middle of an item, and expected holds what they become when no more
// follow.
struct expiry_case {
  const char* name;
  std::string bytes;
  codes expected;
};

class KeyDecoderExpiry : public testing::TestWithParam<expiry_case> {};

// An unfinished item cut by the timeout: what the user typed by hand.
TEST_P(KeyDecoderExpiry, ResolvesAsTyped) {
  key_decoder decoder;
  // No code may come out early: until the timeout the bytes could still turn into one key.
  EXPECT_EQ(decode(decoder, GetParam().bytes, 0), codes{});
  // Stops the test here if nothing waits, as expire would then have nothing to show. Even the
  // over-long sequence, which gives no codes, stays pending until it ends or times out.
  ASSERT_TRUE(decoder.pending());
  codes out;
  decoder.expire(key_escape_timeout_ns, out);
  EXPECT_EQ(out, GetParam().expected);
  EXPECT_FALSE(decoder.pending());
  // Nothing is left over to spoil the next key.
  EXPECT_EQ(decode(decoder, "x", 2 * key_escape_timeout_ns), codes{'x'});
}

// An ESC cut off with its next byte becomes an Alt key, and the bytes after that are plain ones:
// ESC [ 1 ; gives 0 and 26 for Alt+[, then 1 and the semicolon. A cut UTF-8 character gives its
// bytes as they came.
INSTANTIATE_TEST_SUITE_P(Keys, KeyDecoderExpiry,
                         testing::ValuesIn(std::vector<expiry_case>{
                             {"esc_bracket_is_alt_bracket", csi, {0, 26}},
                             {"esc_o_is_alt_o", ss3, {0, 24}},
                             {"unfinished_csi", csi + "1;", {0, 26, '1', ';'}},
                             {"unfinished_linux_fn", csi + "[", {0, 26, '['}},
                             {"unfinished_ss3", ss3 + "5", {0, 24, '5'}},
                             {"over_long_vanishes", csi + std::string(100, '1'), {}},
                             {"cut_two_byte_utf8", "\xc3", {195}},
                             {"cut_four_byte_utf8", "\xf0\x9f\x98", {240, 159, 152}},
                         }),
                         [](const testing::TestParamInfo<expiry_case>& info) {
                           return std::string(info.param.name);
                         });

// Whatever arrives, every code is a byte value, nothing waits longer than one
// timeout, and the way the stream is cut into reads changes nothing.
TEST(KeyDecoderStream, RandomBytesSplitAnyhowAgree) {
  // The seed is fixed and the standard defines this generator's numbers, so the round printed by a
  // failure comes out the same on the next run.
  std::mt19937 random(12345);
  // Mostly bytes that build sequences, so that the parser goes deep.
  const std::string alphabet = "\x1b[O;0123456789~ABCDPZ?\r\x7f\xc3\xa9\xe2\x82\xac\x80\xff";
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    // From 0 to 79 bytes, so an empty stream is tried as well, and some sequences can grow past
    // the 32 bytes the decoder keeps.
    const size_t length = random() % 80;
    for (size_t i = 0; i < length; ++i) bytes += alphabet[random() % alphabet.size()];

    key_decoder whole;
    codes expected = decode(whole, bytes, 0);
    // Appends to the codes already decoded, so that a sequence cut by the end of the stream is
    // compared too.
    whole.expire(key_escape_timeout_ns, expected);
    EXPECT_FALSE(whole.pending());

    key_decoder pieces;
    codes out;
    for (size_t at = 0; at < bytes.size();) {
      // Reads of 1 to 7 bytes. The last may ask for more than is left; substr then gives what
      // there is, and the step past the end stops the loop.
      const size_t step = 1 + random() % 7;
      const codes part = decode(pieces, bytes.substr(at, step), 0);
      out.insert(out.end(), part.begin(), part.end());
      at += step;
    }
    pieces.expire(key_escape_timeout_ns, out);
    EXPECT_EQ(out, expected) << "round " << round;
    for (int code : out) {
      EXPECT_GE(code, 0);
      EXPECT_LE(code, 255);
    }
  }
}

// A key without a character code is always 0 and then a non-zero code, so a
// reader taking codes in pairs never falls out of step.
TEST(KeyDecoderStream, EverySingleByteGivesAKey) {
  // Counted in an int, because a byte would wrap from 255 to 0 and the loop would never end.
  for (int byte = 0; byte < 256; ++byte) {
    key_decoder decoder;
    codes out = decode(decoder, std::string(1, static_cast<char>(byte)), 0);
    // Needed for bytes that may begin something longer, such as ESC or the UTF-8 lead 0xc3, which
    // give no code until the timeout. For a byte already decoded it adds nothing.
    decoder.expire(key_escape_timeout_ns, out);
    // Has to stop the test for an empty list, as the next line reads its first code.
    ASSERT_FALSE(out.empty()) << "byte " << byte;
    // The NUL byte comes this way, as 0 and 3: a lone 0 would make a reader take the next key for
    // the second half of this one.
    if (out[0] == 0) {
      ASSERT_EQ(out.size(), 2u) << "byte " << byte;
      EXPECT_NE(out[1], 0) << "byte " << byte;
    }
  }
}

TEST(ToUpperCode, OnlyAsciiLowerCaseChanges) {
  // The cases sit on the edges of the range: the backquote, 96, is just below a, and the opening
  // brace, 123, just above z. Codes from 128 up stay as they are, even 130, which is a lower-case
  // letter in code page 437.
  const std::vector<std::pair<int, int>> cases = {
      {'a', 'A'}, {'q', 'Q'}, {'z', 'Z'}, {'A', 'A'}, {'`', '`'}, {'{', '{'},
      {'[', '['}, {'1', '1'}, {0, 0},     {27, 27},   {130, 130}, {255, 255},
  };
  for (const auto& [code, upper] : cases) EXPECT_EQ(to_upper_code(code), upper) << code;
}

}  // namespace
}  // namespace tonarello

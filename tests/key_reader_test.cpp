#include "key_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tonarello {
namespace {

// The tables' times are in milliseconds; the reader takes nanoseconds.
constexpr int64_t ms = 1000000;

// What came at a moment: the terminal's bytes, or a code from a source that
// gives codes.
struct arrival {
  int64_t at_ms;
  std::string bytes;
  int code = -1;
};

struct read_key {
  int code;
  int64_t at_ms;
  bool operator==(const read_key& o) const { return code == o.code && at_ms == o.at_ms; }
};

void PrintTo(const read_key& k, std::ostream* out) { *out << k.code << "@" << k.at_ms << "ms"; }

struct reader_case {
  const char* name;
  int64_t answer_until_ms;  // the start-up questions' answer is due until then; -1: none is
  std::vector<arrival> arrivals;
  std::vector<read_key> expected;
  unsigned replies;
};

void PrintTo(const reader_case& c, std::ostream* out) { *out << c.name; }

class KeyReaderTable : public testing::TestWithParam<reader_case> {};

// Fed as the run feeds it, each arrival at its moment, and settled long
// after the last: every key comes out once, in order, with the moment it
// arrived, an Esc settled by its timeout at its deadline.
TEST_P(KeyReaderTable, KeysComeOutWithTheirArrival) {
  const reader_case& c = GetParam();
  key_reader reader;
  reader.await_answer(c.answer_until_ms < 0 ? -1 : c.answer_until_ms * ms);
  unsigned replies = 0;
  for (const arrival& a : c.arrivals) {
    if (a.code >= 0) {
      reader.push(a.code, a.at_ms * ms);
    } else {
      const auto* bytes = reinterpret_cast<const unsigned char*>(a.bytes.data());
      replies |= reader.feed_terminal(bytes, a.bytes.size(), a.at_ms * ms);
    }
  }
  reader.expire(c.arrivals.back().at_ms * ms + 10000 * ms);
  EXPECT_EQ(reader.escape_deadline_ns(), -1);
  std::vector<read_key> got;
  int code = 0;
  int64_t at_ns = 0;
  while (reader.take(code, at_ns)) got.push_back({code, at_ns / ms});
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(replies, c.replies);
  EXPECT_FALSE(reader.key_waits());
}

const std::string esc = "\x1b";

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyReaderTable,
    testing::ValuesIn(std::vector<reader_case>{
        {"plain_bytes_keep_their_arrival",
         -1,
         {{10, "a"}, {20, "bc"}},
         {{'a', 10}, {'b', 20}, {'c', 20}},
         0},
        {"a_lone_esc_arrives_at_its_deadline", -1, {{100, esc}}, {{27, 150}}, 0},
        {"a_byte_after_the_deadline_leaves_the_esc_at_it",
         -1,
         {{100, esc}, {400, "a"}},
         {{27, 150}, {'a', 400}},
         0},
        {"a_byte_within_the_timeout_makes_alt",
         -1,
         {{100, esc}, {149, "a"}},
         {{0, 149}, {30, 149}},
         0},
        {"esc_esc_the_second_at_its_deadline", -1, {{100, esc + esc}}, {{27, 100}, {27, 150}}, 0},
        {"a_sequence_cut_between_reads_arrives_whole",
         -1,
         {{100, "\x1b["}, {120, "A"}},
         {{0, 120}, {72, 120}},
         0},
        {"answers_are_no_keys",
         -1,
         {{5, "\x1b[?1u\x1b[?62;c"}, {6, "q"}},
         {{'q', 6}},
         key_reply_keyboard_flags | key_reply_device_attributes},
        {"an_esc_waits_for_an_answer_due_then_arrives_at_its_bound",
         1000,
         {{100, esc}},
         {{27, 1000}},
         0},
        {"codes_of_another_source_fall_in_between",
         -1,
         {{10, "a"}, {15, "", 200}, {20, "b"}},
         {{'a', 10}, {200, 15}, {'b', 20}},
         0},
        {"a_code_before_the_esc_deadline_comes_ahead_of_it",
         -1,
         {{100, esc}, {110, "", 200}},
         {{200, 110}, {27, 150}},
         0},
        {"a_code_after_the_esc_deadline_comes_after_it",
         -1,
         {{100, esc}, {160, "", 200}},
         {{27, 150}, {200, 160}},
         0},
    }),
    [](const testing::TestParamInfo<reader_case>& info) { return std::string(info.param.name); });

// The queue empties as it is read and fills again from the start.
TEST(KeyReader, TakesInOrderAcrossRefills) {
  key_reader reader;
  int code = 0;
  int64_t at_ns = 0;
  EXPECT_FALSE(reader.take(code, at_ns));
  reader.push('x', 1 * ms);
  reader.push('y', 2 * ms);
  ASSERT_TRUE(reader.take(code, at_ns));
  EXPECT_EQ(code, 'x');
  reader.push('z', 3 * ms);
  ASSERT_TRUE(reader.take(code, at_ns));
  EXPECT_EQ(code, 'y');
  ASSERT_TRUE(reader.take(code, at_ns));
  EXPECT_EQ(code, 'z');
  EXPECT_EQ(at_ns, 3 * ms);
  EXPECT_FALSE(reader.take(code, at_ns));
  reader.push('w', 4 * ms);
  ASSERT_TRUE(reader.take(code, at_ns));
  EXPECT_EQ(code, 'w');
}

// Before its deadline an Esc is not settled, whoever asks.
TEST(KeyReader, ExpireBeforeTheDeadlineLeavesTheEscWaiting) {
  key_reader reader;
  reader.feed_terminal(reinterpret_cast<const unsigned char*>("\x1b"), 1, 100 * ms);
  EXPECT_EQ(reader.escape_deadline_ns(), 150 * ms);
  reader.expire(150 * ms - 1);
  EXPECT_FALSE(reader.key_waits());
  reader.expire(150 * ms);
  int code = 0;
  int64_t at_ns = 0;
  ASSERT_TRUE(reader.take(code, at_ns));
  EXPECT_EQ(code, 27);
  EXPECT_EQ(at_ns, 150 * ms);
}

struct form_case {
  const char* name;
  std::string bytes;
  size_t stops_at;  // the byte at which the form is whole or is none
  answer_form::step step;
  unsigned kind;  // once whole
};

void PrintTo(const form_case& c, std::ostream* out) { *out << c.name; }

class AnswerFormTable : public testing::TestWithParam<form_case> {};

// Fed byte by byte as the answers' reader feeds it: it fits up to the byte
// that makes it whole, or that makes it none, and says which.
TEST_P(AnswerFormTable, FitsUntilWholeOrNone) {
  const form_case& c = GetParam();
  answer_form form;
  size_t at = 0;
  answer_form::step step = answer_form::fits;
  for (; at < c.bytes.size(); ++at) {
    step = form.feed(static_cast<unsigned char>(c.bytes[at]));
    if (step != answer_form::fits) break;
  }
  EXPECT_EQ(at, c.stops_at);
  EXPECT_EQ(step, c.step);
  if (step == answer_form::whole) {
    EXPECT_EQ(form.kind, c.kind);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AnswerFormTable,
    testing::ValuesIn(std::vector<form_case>{
        {"cursor_place", "\x1b[12;40R", 7, answer_form::whole, cursor_report_kind},
        {"device_attributes", "\x1b[?62;22c", 8, answer_form::whole, key_reply_device_attributes},
        {"keyboard_flags", "\x1b[?1u", 4, answer_form::whole, key_reply_keyboard_flags},
        {"attributes_without_digits", "\x1b[?c", 3, answer_form::none, 0},
        {"cursor_place_without_column", "\x1b[12R", 4, answer_form::none, 0},
        {"cursor_place_without_row", "\x1b[;5R", 2, answer_form::none, 0},
        {"a_key_sequence", "\x1bOA", 1, answer_form::none, 0},
        {"a_plain_key", "a", 0, answer_form::none, 0},
        {"another_private_report", "\x1b[?1$y", 4, answer_form::none, 0},
    }),
    [](const testing::TestParamInfo<form_case>& info) { return std::string(info.param.name); });

// The cursor's place is picked out of whatever comes around it.
TEST(CursorAnswerParser, PicksThePlaceOutOfTheStream) {
  const auto parse = [](const std::string& bytes, int& col, int& row) {
    cursor_answer_parser parser;
    for (const char byte : bytes) {
      if (parser.feed(static_cast<unsigned char>(byte))) {
        col = parser.col;
        row = parser.row;
        return true;
      }
    }
    return false;
  };
  int col = 0;
  int row = 0;
  EXPECT_TRUE(parse("ab\x1b[3;7R", col, row));
  EXPECT_EQ(row, 3);
  EXPECT_EQ(col, 7);
  // Cut off, then begun again: the whole one counts.
  EXPECT_TRUE(parse("\x1b[3;\x1b[5;9R", col, row));
  EXPECT_EQ(row, 5);
  EXPECT_EQ(col, 9);
  EXPECT_FALSE(parse("\x1b[3;7", col, row));
  EXPECT_FALSE(parse("\x1b[3;7c", col, row));
}

}  // namespace
}  // namespace tonarello

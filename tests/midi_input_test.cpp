// The MIDI module's records read as keys, through a pipe standing in for
// the module's (no PipeWire): what the reader makes of records as they may
// come, whole or in parts, one MIDI stream across them, each key stamped
// with its record's arrival; and the reader as a source of input beside
// the terminal.
#include "midi_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "tty/terminal.h"

namespace tonarello {
namespace {

constexpr int64_t ms = 1000000;

midi_record record(int64_t at_ns, std::vector<uint8_t> bytes) {
  midi_record r{};
  r.at_ns = at_ns;
  r.count = static_cast<uint8_t>(bytes.size());
  std::memcpy(r.bytes, bytes.data(), bytes.size());
  return r;
}

std::string as_bytes(const std::vector<midi_record>& records) {
  std::string out;
  for (const midi_record& r : records) out.append(reinterpret_cast<const char*>(&r), sizeof r);
  return out;
}

struct taken_key {
  int code;
  int64_t at_ns;
  bool operator==(const taken_key& o) const { return code == o.code && at_ns == o.at_ns; }
};
void PrintTo(const taken_key& k, std::ostream* out) {
  *out << "{'" << static_cast<char>(k.code) << "', " << k.at_ns << "}";
}

struct records_case {
  const char* name;
  std::vector<midi_record> records;
  // The records' bytes are written in pieces of this many bytes (0: all at
  // once), each piece read before the next is written.
  size_t piece;
  std::vector<taken_key> keys;
};
void PrintTo(const records_case& c, std::ostream* out) { *out << c.name; }

class MidiRecords : public testing::TestWithParam<records_case> {};

TEST_P(MidiRecords, GiveEachNoteOnsKeyAtItsArrival) {
  const records_case& c = GetParam();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  midi_records reader(fds[0]);
  key_reader keys;
  const std::string bytes = as_bytes(c.records);
  const size_t piece = c.piece ? c.piece : bytes.size();
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t size = std::min(piece, bytes.size() - at);
    ASSERT_EQ(write(fds[1], bytes.data() + at, size), static_cast<ssize_t>(size));
    // The wait's own stamp is not the keys'.
    EXPECT_TRUE(reader.read(POLLIN, keys, 999 * ms));
  }
  std::vector<taken_key> got;
  taken_key k{};
  while (keys.take(k.code, k.at_ns)) got.push_back(k);
  EXPECT_EQ(got, c.keys);
  // The module gone, its end of the pipe closed: the source is gone.
  close(fds[1]);
  EXPECT_FALSE(reader.read(POLLIN | POLLHUP, keys, 0));
  close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Pipe, MidiRecords,
    testing::Values(
        // C4, E4, G4, C5 (the chart's q, e, u, p), with a note-off, a
        // note-on of velocity 0 and a note-off in running status between
        // them: those give nothing.
        records_case{"NoteOnsOnlyWithTheirOwnStamps",
                     {record(1 * ms, {0x90, 60, 100}), record(2 * ms, {0x80, 60, 64}),
                      record(3 * ms, {0x90, 64, 100}), record(4 * ms, {0x90, 64, 0}),
                      record(5 * ms, {0x91, 67, 1}), record(6 * ms, {0x81, 67, 0}),
                      record(7 * ms, {72, 0}), record(8 * ms, {0x9f, 72, 127})},
                     0,
                     {{'q', 1 * ms}, {'e', 3 * ms}, {'u', 5 * ms}, {'p', 8 * ms}}},
        // C1, below the chart, folds by octaves to C3, the chart's s; G9 at
        // the top of MIDI's range to G4, its u.
        records_case{"NotesOutsideTheChartFold",
                     {record(1 * ms, {0x90, 24, 80, 0x90, 127, 80})},
                     0,
                     {{'s', 1 * ms}, {'u', 1 * ms}}},
        // Running status carries from one record to the next, and a
        // real-time byte between a message's bytes changes nothing.
        records_case{
            "OneStreamAcrossRecords",
            {record(1 * ms, {0x90, 60}), record(2 * ms, {0xf8, 100, 64}), record(3 * ms, {100})},
            0,
            {{'q', 2 * ms}, {'e', 3 * ms}}},
        // A system exclusive message longer than a record comes in several:
        // its data are no notes, and the note after it is read.
        records_case{"ALongMessageInRecords",
                     {record(1 * ms, {0xf0, 0x7e, 0x7f, 0x06, 0x01, 0x3c, 0x40}),
                      record(1 * ms, {0x3c, 0x40, 0xf7}), record(2 * ms, {0x90, 69, 90})},
                     0,
                     {{'i', 2 * ms}}},
        // Records read in parts that split them anywhere give the same keys.
        records_case{"RecordsReadInParts",
                     {record(1 * ms, {0x90, 60, 100}), record(2 * ms, {0x90, 62, 100}),
                      record(3 * ms, {0x90, 64, 100})},
                     5,
                     {{'q', 1 * ms}, {'w', 2 * ms}, {'e', 3 * ms}}}),
    [](const testing::TestParamInfo<records_case>& info) { return std::string(info.param.name); });

// Beside the terminal, through the one wait: a note and typed keys come in
// the order they arrived, one queue, and the note's key is the key its pitch
// types.
TEST(MidiRecordsAsInput, ANoteComesInOrderWithTypedKeys) {
  int tty[2];
  int midi[2];
  ASSERT_EQ(pipe2(tty, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(midi, O_CLOEXEC | O_NONBLOCK), 0);
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  {
    terminal term(tty[0], out, false);
    input in(term);
    midi_records reader(midi[0]);
    in.add_source(reader);
    std::vector<int> got;
    const int64_t deadline = monotonic_ns() + 2000 * ms;
    auto read_all = [&](size_t want) {
      while (got.size() < want && in.wait(deadline, true, true) == wait_result::ready) {
        int code = 0;
        int64_t at_ns = 0;
        while (in.take(code, at_ns)) got.push_back(code);
      }
    };
    ASSERT_EQ(write(tty[1], "a", 1), 1);
    read_all(1);
    const std::string note = as_bytes({record(monotonic_ns(), {0x90, 67, 100, 0x80, 67, 0})});
    ASSERT_EQ(write(midi[1], note.data(), note.size()), static_cast<ssize_t>(note.size()));
    read_all(2);
    ASSERT_EQ(write(tty[1], "p", 1), 1);
    read_all(3);
    EXPECT_EQ(got, (std::vector<int>{'a', 'u', 'p'}));
  }
  for (int fd : {tty[0], tty[1], midi[0], midi[1], out}) close(fd);
}

}  // namespace
}  // namespace tonarello

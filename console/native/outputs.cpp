/*
 * Everything a run does with the speaker's outputs goes through the rows of one table, in table
 * order, and calls a row's functions only where it has them. The table also fixes the memory
 * layout: each row's part sits at an offset worked out from the rows before it, so areas can be
 * copied or compared only between programs with the same table. A top program picks a row from the
 * setting's text, makes the parts and starts the speaker; a child's parts are validated, compared
 * with the program's own and then taken back.
 */
#include "outputs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tonarello {

// The table (output_table.cpp).
extern const output* const output_table[];
extern const size_t output_count;

// Nothing sounds, and nothing is written.
extern const output none_output = {"none",  false,   nullptr, false,   nullptr,
                                   nullptr, nullptr, nullptr, nullptr, no_state};

namespace {

// The rows' places, worked out once from the table: each part after the one
// before, at its alignment.
const std::vector<output_place>& places() {
  static const std::vector<output_place> laid_out = [] {
    std::vector<output_place> out;
    size_t end = 0;
    for (size_t i = 0; i < output_count; ++i) {
      const output_state& s = output_table[i]->state;
      const size_t align = s.align ? s.align : 1;
      // Rounds end up to the next multiple of align: with end 13 and align 8, (13 + 7) / 8 * 8
      // gives 16. The offsets are aligned only relative to the area, so its start must suit
      // max_align_t.
      const size_t offset = (end + align - 1) / align * align;
      if (align > alignof(std::max_align_t)) {
        // A part the area cannot place: the segment would be spoilt.
        std::fprintf(stderr, "the output %s's part cannot be aligned in the segment\n",
                     output_table[i]->word);
        std::abort();
      }
      // A row without a part gets a place too, so that places()[i] always belongs to
      // output_table[i].
      out.push_back(output_place{offset, s.bytes, !s.mapping_only});
      end = offset + s.bytes;
    }
    return out;
  }();
  return laid_out;
}

}  // namespace

std::vector<output_place> output_places() { return places(); }

size_t output_area_bytes() {
  const std::vector<output_place>& p = places();
  return p.empty() ? 0 : p.back().offset + p.back().bytes;
}

void* output_part(const output& o, unsigned char* own, unsigned char* live) {
  for (size_t i = 0; i < output_count; ++i) {
    // Rows are matched by address, so a copy of an output would not be found.
    if (output_table[i] != &o) continue;
    const output_place& p = places()[i];
    if (p.bytes == 0) return nullptr;
    return (o.state.mapping_only ? live : own) + p.offset;
  }
  return nullptr;
}

const output* output_named(const char* value, std::string& path, std::string& why) {
  // Unset and empty both choose the table's first row, which makes its order matter.
  if (!value || !*value) return output_table[0];
  const std::string v = value;
  std::string words;
  for (size_t i = 0; i < output_count; ++i) {
    const output& o = *output_table[i];
    const std::string word = o.word;
    if (!o.takes_path && v == word) return &o;
    // At least one character must follow the colon: for a word "abc", "abc:" has size 4, not above
    // 3 + 1, and ends in the error below. Later colons stay in the path.
    if (o.takes_path && v.size() > word.size() + 1 &&
        v.compare(0, word.size() + 1, word + ":") == 0) {
      path = v.substr(word.size() + 1);
      return &o;
    }
    words += (i == 0 ? "" : (i + 1 == output_count ? " or " : ", ")) + word +
             (o.takes_path ? ":PATH" : "");
  }
  why = "TONARELLO_AUDIO must be " + words + ", not \"" + v + "\"";
  return nullptr;
}

std::unique_ptr<speaker_out> start_speaker(const output_parts& parts, const output* chosen,
                                           bool owns_outputs, const output_setup& setup) {
  // Set up before any sink is made, so that a sink can rely on what begin left in the parts.
  if (owns_outputs && chosen && chosen->begin) chosen->begin(parts, setup);
  auto speaker = std::make_unique<speaker_out>(parts.speaker);
  for (size_t i = 0; i < output_count; ++i) {
    const output* o = output_table[i];
    if (!o->sink) continue;
    if (std::unique_ptr<speaker_sink> sink =
            o->sink(parts, owns_outputs, owns_outputs && o == chosen))
      speaker->add(std::move(sink));
  }
  return speaker;
}

std::vector<int> output_descriptors(const output_parts& parts) {
  std::vector<int> keep;
  for (size_t i = 0; i < output_count; ++i) {
    const output* o = output_table[i];
    const int fd = o->child_keeps ? o->child_keeps(parts) : -1;
    if (fd >= 0) keep.push_back(fd);
  }
  return keep;
}

// Reads only the table: places() could allocate on its first call, which a crash handler must not
// do.
void silence_outputs_now() {
  for (size_t i = 0; i < output_count; ++i)
    if (output_table[i]->silence_after_crash) output_table[i]->silence_after_crash();
}

void make_output_parts(unsigned char* area) {
  for (size_t i = 0; i < output_count; ++i) {
    const output_state& s = output_table[i]->state;
    if (s.bytes) s.make(area + places()[i].offset);
  }
}

bool output_parts_valid(const unsigned char* area) {
  for (size_t i = 0; i < output_count; ++i) {
    const output_state& s = output_table[i]->state;
    if (s.bytes && !s.valid(area + places()[i].offset)) return false;
  }
  return true;
}

void copy_output_parts(unsigned char* to, const unsigned char* from) {
  // Part by part: a part in the mapping only is the mapping's alone.
  for (const output_place& p : places())
    if (p.handed_back) std::memcpy(to + p.offset, from + p.offset, p.bytes);
}

bool output_parts_follow(const unsigned char* own, const unsigned char* back) {
  for (size_t i = 0; i < output_count; ++i) {
    const output_state& s = output_table[i]->state;
    const size_t at = places()[i].offset;
    // mapping_only is tested first because such a part has no follows call.
    if (s.bytes && !s.mapping_only && !s.follows(own + at, back + at)) return false;
  }
  return true;
}

void take_back_output_parts(unsigned char* own, const unsigned char* back, int64_t ended_ns) {
  for (size_t i = 0; i < output_count; ++i) {
    const output_state& s = output_table[i]->state;
    const output_place& p = places()[i];
    if (!p.bytes || !p.handed_back) continue;
    // A null back still reaches take_back, which then goes on from own; without that call, own
    // stays as it was.
    if (s.take_back)
      s.take_back(own + p.offset, back ? back + p.offset : nullptr, ended_ns);
    else if (back)
      std::memcpy(own + p.offset, back + p.offset, p.bytes);
  }
}

const output* output_in_error(const unsigned char* area, int& error) {
  for (size_t i = 0; i < output_count; ++i) {
    const output_state& s = output_table[i]->state;
    // Set afresh for each row, so the first failing row's error is the one returned.
    error = s.end_error ? s.end_error(area + places()[i].offset) : 0;
    if (error != 0) return output_table[i];
  }
  return nullptr;
}

}  // namespace tonarello

// Score lines written in the tune notation and read by the compiler.
//
// A score line is a run of tokens separated by single blanks, the way the
// score tables print them: a tone "164/400" (hertz, slash, milliseconds) or a
// rest "-20" (minus, milliseconds). Keeping each line as that very text lets
// the source be read against the printed score line by line, and parsing it
// in constexpr code means a mistyped token stops the build instead of playing
// a wrong note: a malformed line reaches a `throw` during constant
// evaluation, which the compiler rejects.
//
// Only <array> and <cstddef> are included besides the console: the console
// declares its own `toupper`, which <cctype> would contradict.
#pragma once

#include <array>
#include <cstddef>

#include "console.h"

struct Token {
  enum class Kind { tone, rest };
  Kind kind = Kind::rest;
  unsigned freq_hz = 0;  // tones only
  unsigned duration_ms = 0;
};

// A line's tokens in the first `size` slots. The capacity comes from the
// literal's length (every token takes at least two characters and a
// separator), so no count has to be written next to the text and kept in step
// with it.
template <std::size_t Capacity>
struct ScoreLine {
  std::array<Token, Capacity> tokens{};
  std::size_t size = 0;
};

namespace score_detail {

// Waits are 16-bit on the PC; a longer value is a typo, not a long note.
constexpr unsigned max_value = 65535;
// The speaker ignores 18 Hz and below, so such a tone would play as silence.
constexpr unsigned min_freq_hz = 19;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at text[pos], leaving pos behind it.
constexpr unsigned read_number(const char* text, std::size_t& pos) {
  if (!is_digit(text[pos])) throw "score: a number is missing";
  unsigned value = 0;
  while (is_digit(text[pos])) {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    if (value > max_value) throw "score: number out of range";
    ++pos;
  }
  return value;
}

constexpr unsigned read_duration_ms(const char* text, std::size_t& pos) {
  const unsigned duration_ms = read_number(text, pos);
  if (duration_ms == 0) throw "score: a step of no length";
  return duration_ms;
}

}  // namespace score_detail

template <std::size_t N>
constexpr ScoreLine<N / 3> score(const char (&text)[N]) {
  using namespace score_detail;
  ScoreLine<N / 3> line{};
  std::size_t pos = 0;
  for (;;) {
    Token token{};
    if (text[pos] == '-') {
      ++pos;
      token.kind = Token::Kind::rest;
      token.duration_ms = read_duration_ms(text, pos);
    } else {
      token.kind = Token::Kind::tone;
      token.freq_hz = read_number(text, pos);
      if (token.freq_hz < min_freq_hz) throw "score: frequency too low to sound";
      if (text[pos] != '/') throw "score: a tone needs frequency/duration";
      ++pos;
      token.duration_ms = read_duration_ms(text, pos);
    }
    line.tokens[line.size] = token;
    ++line.size;
    if (text[pos] == '\0') break;
    if (text[pos] != ' ') throw "score: tokens are separated by one blank";
    ++pos;
  }
  if (pos + 1 != N) throw "score: text after the end of the line";
  return line;
}

// Plays one score line. Nothing but the calls of the tokens happens between
// steps, so the waits alone pace the tune and a tone after a tone changes
// only the pitch.
template <std::size_t Capacity>
void play(const ScoreLine<Capacity>& line) {
  for (std::size_t i = 0; i < line.size; ++i) {
    const Token& token = line.tokens[i];
    if (token.kind == Token::Kind::tone) {
      sound(token.freq_hz);
    } else {
      nosound();
    }
    delay(token.duration_ms);
  }
}

#include "notice.h"

namespace tonarello {
namespace {

// UTF-8 continuation bytes take no column of their own.
bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

int columns(const std::string& text, size_t from, size_t to) {
  int n = 0;
  for (size_t i = from; i < to; ++i) n += starts_character(text[i]) ? 1 : 0;
  return n;
}

// The byte at which the first `cols` characters of text[from, to) end.
size_t advance(const std::string& text, size_t from, size_t to, int cols) {
  size_t i = from;
  for (int n = 0; i < to; ++i) {
    if (starts_character(text[i]) && n++ == cols) break;
  }
  return i;
}

// One line of the text (no line end in it), wrapped; the last of its lines
// is left without a line end.
void wrap_line(const std::string& text, size_t begin, size_t end, int width,
               const std::string& line_end, std::string& out) {
  std::string line;
  int line_cols = 0;
  size_t i = begin;
  while (i < end) {
    while (i < end && text[i] == ' ') ++i;
    if (i == end) break;
    size_t word_end = i;
    while (word_end < end && text[word_end] != ' ') ++word_end;
    int word_cols = columns(text, i, word_end);
    if (line_cols > 0 && line_cols + 1 + word_cols > width) {
      out += line + line_end;
      line.clear();
      line_cols = 0;
    }
    // A word wider than a line: as much of it as fits, the rest on lines of
    // its own.
    while (word_cols > width) {
      const size_t cut = advance(text, i, word_end, width);
      out.append(text, i, cut - i);
      out += line_end;
      word_cols -= width;
      i = cut;
    }
    if (line_cols > 0) {
      line += ' ';
      ++line_cols;
    }
    line.append(text, i, word_end - i);
    line_cols += word_cols;
    i = word_end;
  }
  out += line;
}

}  // namespace

std::string wrap_words(const std::string& text, int width, const std::string& line_end) {
  std::string out;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    size_t line_stop = end;
    if (line_stop > begin && text[line_stop - 1] == '\r') --line_stop;
    if (width <= 0) {
      out.append(text, begin, line_stop - begin);
    } else {
      wrap_line(text, begin, line_stop, width, line_end, out);
    }
    if (!last) out += line_end;
    begin = end + 1;
  }
  return out;
}

std::string fitting_notice(const std::vector<std::string>& forms, int width, int rows,
                           const std::string& line_end) {
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string lines = wrap_words(forms[i], width, "\n");
    int count = 1;
    for (char c : lines) count += c == '\n' ? 1 : 0;
    if (count <= rows || i + 1 == forms.size()) return wrap_words(forms[i], width, line_end);
  }
  return "";
}

}  // namespace tonarello

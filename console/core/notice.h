// A notice to the user (the terminal too small, a silent run, a file that
// could not be written) laid out for the terminal it goes to.
#pragma once

#include <string>
#include <vector>

namespace tonarello {

// The text broken into lines of at most width columns at the blanks
// between words, with line_end between the lines (and in place of the
// text's own line ends, LF or CR LF; a text that ends with one ends with
// line_end). A word longer than a whole line is cut where the line ends. A
// width of 0 or less keeps the text's own lines. Columns are counted in
// characters, so a UTF-8 file name counts as wide as it shows.
std::string wrap_words(const std::string& text, int width, const std::string& line_end);

// The first of forms (the most complete first) that, broken for width,
// takes at most rows lines, so that a terminal of that size shows it whole
// without scrolling any of it away; the last form where none does.
std::string fitting_notice(const std::vector<std::string>& forms, int width, int rows,
                           const std::string& line_end);

}  // namespace tonarello

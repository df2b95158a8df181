/*
 * Strips the extension first, then checks what remains as a plain file name.
 */
#include "program_name.h"

namespace tonarello {

bool program_file_name(const char* name, std::string& base) {
  if (!name) return false;
  base = name;
  // A bare ".exe" stays whole, while "..exe" becomes "." and is refused below.
  if (base.size() > 4) {
    std::string ext = base.substr(base.size() - 4);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".exe") base.resize(base.size() - 4);
  }
  return !(base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos);
}

}  // namespace tonarello

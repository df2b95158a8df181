// A library planted where a careless program would look for its audio
// module: loading it leaves a mark in the file named by PLANTED_MARK.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void leave_mark() {
  const char* mark = std::getenv("PLANTED_MARK");
  if (!mark) return;
  if (std::FILE* f = std::fopen(mark, "w")) {
    std::fputs("loaded\n", f);
    std::fclose(f);
  }
}

}  // namespace

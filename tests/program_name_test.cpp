// The program-name rule both editions launch by: a PC-style name to the file
// it stands for, and never a path.
#include "program_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct name_case {
  const char* name;
  bool valid;
  const char* base;  // when valid
};

TEST(ProgramFileName, PcNamesToFileNamesAndNoPaths) {
  const name_case cases[] = {
      {"opentune.exe", true, "opentune"},
      {"OPENTUNE.EXE", true, "OPENTUNE"},  // the extension in any case, the name as given
      {"exittune.Exe", true, "exittune"},
      {"opentune", true, "opentune"},
      {"opentune.com", true, "opentune.com"},  // only .exe stands for the program itself
      {"a.exe", true, "a"},
      {".exe", true, ".exe"},  // no name before the extension: a name of its own
      {"", false, ""},
      {".", false, ""},
      {"..", false, ""},
      {"...exe", false, ""},  // ".." once the extension is gone
      {"../opentune.exe", false, ""},
      {"/bin/sh", false, ""},
      {"tunes/opentune", false, ""},
  };
  for (const name_case& c : cases) {
    std::string base;
    EXPECT_EQ(tonarello::program_file_name(c.name, base), c.valid) << "'" << c.name << "'";
    if (c.valid) {
      EXPECT_EQ(base, c.base) << "'" << c.name << "'";
    }
  }
  std::string base;
  EXPECT_FALSE(tonarello::program_file_name(nullptr, base));
}

}  // namespace

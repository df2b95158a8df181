// How the tests start programs: what reaches a program's environment, and a
// program that cannot start told from one that ran and failed.
#include "support/child.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/process.h"
#include "support/pty_session.h"

namespace {

// Sets a variable in this process for the length of a test, then puts back
// what it was.
class scoped_variable {
 public:
  scoped_variable(const char* name, const char* value) : name_(name) {
    const char* before = std::getenv(name);
    had_value_ = before != nullptr;
    if (had_value_) before_ = before;
    setenv(name, value, 1);
  }
  ~scoped_variable() {
    if (had_value_)
      setenv(name_, before_.c_str(), 1);
    else
      unsetenv(name_);
  }
  scoped_variable(const scoped_variable&) = delete;
  scoped_variable& operator=(const scoped_variable&) = delete;

 private:
  const char* name_;
  bool had_value_ = false;
  std::string before_;
};

support::ProcessResult run_env(const testing_support::env_list& env) {
  support::ProcessRequest request;
  request.path = "/usr/bin/env";
  request.environment = env;
  return support::run_process(request);
}

TEST(ProgramEnvironment, SettingsOfTheTestsOwnNeverReachTheProgram) {
  const scoped_variable audio("TONARELLO_AUDIO", "wav:/tmp/leaked.wav");
  const scoped_variable colours("COLORTERM", "truecolor");
  const scoped_variable term("TERM", "dumb");
  const scoped_variable kept("TONARELLO_TEST_KEPT_ELSEWHERE", "x");
  const support::ProcessResult result = run_env({{"TONARELLO_CLOCK", "virtual"}});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << support::describe(result);
  const std::string env = "\n" + result.stdout_text;  // every line starts after a \n
  EXPECT_EQ(env.find("TONARELLO_AUDIO="), std::string::npos) << env;
  EXPECT_EQ(env.find("TONARELLO_TEST_KEPT_ELSEWHERE="), std::string::npos) << env;
  EXPECT_EQ(env.find("COLORTERM="), std::string::npos) << env;
  EXPECT_NE(env.find("\nTERM=xterm-256color\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nTONARELLO_CLOCK=virtual\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nPATH="), std::string::npos) << "the rest is kept: " << env;
}

TEST(ProgramEnvironment, ATermGivenReplacesTheXtermAndComesOnce) {
  const support::ProcessResult result = run_env({{"TERM", "linux"}});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << support::describe(result);
  const std::string env = "\n" + result.stdout_text;
  const size_t at = env.find("\nTERM=linux\n");
  EXPECT_NE(at, std::string::npos) << env;
  EXPECT_EQ(env.find("\nTERM=", at + 1), std::string::npos) << env;
}

// Two directories on PATH: the first holds a file that is no program, a
// directory and a program of the names looked for, the second a program of
// each name.
TEST(FindProgram, TheFirstExecutableFileOnPathIsTheOne) {
  char pattern[] = "/tmp/tonarello-path-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string first = root + "/first";
  const std::string second = root + "/second";
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
  const auto make_file = [](const std::string& file, mode_t mode) {
    std::ofstream(file) << "#!/bin/sh\n";
    return chmod(file.c_str(), mode) == 0;
  };
  ASSERT_TRUE(make_file(first + "/plain", 0600));
  ASSERT_EQ(mkdir((first + "/folder").c_str(), 0700), 0);
  ASSERT_TRUE(make_file(first + "/both", 0700));
  for (const char* name : {"plain", "folder", "both"})
    ASSERT_TRUE(make_file(second + "/" + name, 0700));
  {
    const scoped_variable path("PATH", (first + ":" + second).c_str());
    struct expectation {
      std::string name;
      std::string found;
    };
    const expectation table[] = {
        {"plain", second + "/plain"},    // not executable where it comes first
        {"folder", second + "/folder"},  // a directory where it comes first
        {"both", first + "/both"},       // the earlier directory wins
        {"absent", "absent"},            // found nowhere: as given
        {"sub/both", "sub/both"},        // a path: as given, PATH not used
    };
    for (const expectation& e : table)
      EXPECT_EQ(testing_support::find_program(e.name), e.found) << e.name;
  }
  for (const char* name : {"plain", "both", "folder"}) unlink((second + "/" + name).c_str());
  unlink((first + "/plain").c_str());
  unlink((first + "/both").c_str());
  rmdir((first + "/folder").c_str());
  rmdir(first.c_str());
  rmdir(second.c_str());
  rmdir(root.c_str());
}

// A program that cannot be executed is no program that ran and exited 127.
TEST(StartChild, AProgramThatCannotRunIsNotStarted) {
  support::ProcessRequest request;
  request.path = "/nonexistent/program";
  const support::ProcessResult result = support::run_process(request);
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.exited);
  EXPECT_NE(result.error.find("/nonexistent/program: No such file or directory"), std::string::npos)
      << result.error;

  request.path = "/etc/hostname";  // a file, but no program
  EXPECT_FALSE(support::run_process(request).started);

  try {
    testing_support::pty_session s("/nonexistent/program", {});
    ADD_FAILURE() << "the session started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
        << e.what();
  }
}

// The exit status is the program's own, with a terminal and without.
TEST(StartChild, AProgramThatRanReportsItsOwnStatus) {
  support::ProcessRequest request;
  request.path = "/bin/sh";
  request.arguments = {"-c", "test -t 0 || exit 127"};
  const support::ProcessResult piped = support::run_process(request);
  EXPECT_TRUE(piped.started);
  EXPECT_TRUE(piped.exited && piped.exit_status == 127) << support::describe(piped);

  testing_support::pty_session s("/bin/sh", {}, 25, 80, "", "", {"-c", "test -t 0 && exit 3"});
  ASSERT_TRUE(s.wait_exit());
  EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 3);
}

}  // namespace

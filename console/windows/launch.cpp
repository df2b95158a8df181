#include "launch.h"

#include "program_name.h"

namespace tonarello {
namespace {

std::string own_path() {
  char path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) return "";
  return std::string(path, n);
}

// A command line argument as the C runtime parses it back: quoted, with
// backslashes doubled before a quote.
std::string quoted(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// The job every child joins, made once: closed with this process, it ends
// them too.
HANDLE children_job() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return j;
  }();
  return job;
}

}  // namespace

std::string own_folder() {
  const std::string path = own_path();
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string own_program_name() {
  std::string name = own_path();
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::string base;
  return program_file_name(name.c_str(), base) ? base : name;
}

bool find_beside(const std::string& folder, const char* name, std::string& path) {
  std::string base;
  if (folder.empty() || !program_file_name(name, base)) return false;
  // A plain file name here too: no folder, no drive.
  if (base.find_first_of("\\:") != std::string::npos) return false;
  path = folder + "\\" + base + ".exe";
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool run_beside(const std::string& path, const std::vector<std::string>& args,
                unsigned long& exit_code) {
  std::string line = quoted(path);
  for (const std::string& arg : args) line += " " + quoted(arg);
  STARTUPINFOA start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION child{};
  // Suspended until it is in the job, so that it cannot outlive this
  // process by starting before it joins.
  if (!CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                      nullptr, &start, &child))
    return false;
  if (HANDLE job = children_job()) AssignProcessToJobObject(job, child.hProcess);
  ResumeThread(child.hThread);
  CloseHandle(child.hThread);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  exit_code = code;
  return true;
}

}  // namespace tonarello

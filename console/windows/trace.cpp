#include "trace.h"

namespace tonarello {

trace_writer::~trace_writer() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

unsigned long trace_writer::open(const std::string& path, bool afresh) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (afresh) {
    HANDLE emptied = CreateFileA(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (emptied == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(emptied);
  }
  // Append access alone: every write goes to the file's end, after a
  // child's lines too.
  file_ = CreateFileA(path.c_str(), FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  return file_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

void trace_writer::write_line(const std::string& text) {
  if (file_ == INVALID_HANDLE_VALUE || text.empty()) return;
  const std::string line = text + '\n';
  DWORD wrote = 0;
  if ((!WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr) ||
       wrote != line.size()) &&
      error_ == 0)
    error_ = GetLastError() ? GetLastError() : ERROR_DISK_FULL;
}

}  // namespace tonarello

/*
 * Appends lines to a shared file and keeps the first failure for later instead of stopping the
 * program. open comes before empty, which asks the open handle what kind of file it is.
 */
#include "trace.h"

namespace tonarello {

trace_writer::~trace_writer() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

namespace {
// Without write sharing, empty's second open would fail while file_ is held.
constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

unsigned long trace_writer::open(const std::string& path, bool& made) {
  // Append access alone: every write goes to the file's end, after a
  // child's lines too.
  file_ = CreateFileA(path.c_str(), FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) {
    made = false;
    return GetLastError();
  }
  // On success OPEN_ALWAYS reports an existing file through the last error, so it must be read
  // before any other call changes it.
  made = GetLastError() != ERROR_ALREADY_EXISTS;
  return 0;
}

unsigned long trace_writer::empty(const std::string& path) {
  // A device or a pipe has nothing to empty.
  if (GetFileType(file_) != FILE_TYPE_DISK) return 0;
  HANDLE emptied = CreateFileA(path.c_str(), GENERIC_WRITE, share, nullptr, TRUNCATE_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (emptied == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(emptied);
  return 0;
}

void trace_writer::close() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
}

void trace_writer::write_line(const std::string& text) {
  if (file_ == INVALID_HANDLE_VALUE || text.empty()) return;
  const std::string line = text + '\n';
  DWORD wrote = 0;
  // A short write counts as a failure even when WriteFile succeeds; ERROR_DISK_FULL stands in when
  // there is no code.
  if ((!WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr) ||
       wrote != line.size()) &&
      error_ == 0)
    error_ = GetLastError() ? GetLastError() : ERROR_DISK_FULL;
}

}  // namespace tonarello

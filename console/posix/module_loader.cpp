#include "module_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tonarello {
namespace {

// Whether an ELF file's bytes hold everything its program headers say the
// loader maps: the loader maps the file rather than reading it, and touching
// a page of a segment beyond the end of a truncated file faults (SIGBUS).
bool elf_image_whole(const std::vector<unsigned char>& image) {
  ElfW(Ehdr) header;
  if (image.size() < sizeof header) return false;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_type != ET_DYN ||
      header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0)
    return false;
  const uint64_t size = image.size();
  if (header.e_phoff > size ||
      uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)) > size - header.e_phoff)
    return false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_LOAD && segment.p_type != PT_DYNAMIC) continue;
    if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) return false;
  }
  return true;
}

// A private copy of the module file in memory, checked whole, which nothing
// can shorten while it is mapped (the copy is sealed); -1 when the file
// cannot be read or is not a whole library.
int checked_copy(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // A module is a few hundred kilobytes; anything far larger is not one.
  constexpr off_t largest = 64 << 20;
  struct stat st = {};
  std::vector<unsigned char> image;
  bool read_whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= largest;
  if (read_whole) {
    image.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < image.size()) {
      const ssize_t n = read(fd, image.data() + done, image.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Shortened while it was read: what was read is what is checked.
    image.resize(done);
  }
  close(fd);
  if (!read_whole || !elf_image_whole(image)) return -1;
  const int copy = memfd_create("tonarello-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return -1;
  size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = write(copy, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != image.size() ||
      fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(copy);
    return -1;
  }
  return copy;
}

}  // namespace

void* open_checked_library(const std::string& path) {
  const int copy = checked_copy(path);
  if (copy < 0) return nullptr;
  const std::string copy_path = "/proc/self/fd/" + std::to_string(copy);
  const bool by_copy = access(copy_path.c_str(), F_OK) == 0;
  // Without /proc the copy has no name to load it by: the file itself, as it
  // was checked a moment ago.
  void* handle = dlopen(by_copy ? copy_path.c_str() : path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle || !by_copy) close(copy);
  // The copy stays open as long as the library stays loaded (for the whole
  // run): the loader knows a library by the name it was opened by, and would
  // take another copy under the same descriptor's name for this one.
  return handle;
}

}  // namespace tonarello

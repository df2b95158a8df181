#!/usr/bin/env bash
# What the native editions share makes no system calls and includes no
# platform header, so that each edition builds it unchanged:
#   native_is_plain.sh LIBRARY NATIVE_DIR CORE_DIR
# fails when an object of LIBRARY built from a NATIVE_DIR source calls one
# of the system's calls (the C library's wrappers and the few other
# platform functions the core may not call either; the C and C++ standard
# library's own, such as fprintf or abort, are allowed), or when a NATIVE_DIR
# file includes anything but its own headers, the core's and the C++
# standard library's.
set -euo pipefail
library="$1"
native_dir="$2"
core_dir="$3"
status=0

forbidden='^(open|openat|creat|close|read|write|pread|pwrite|readv|writev|lseek|fstat|stat|lstat|'\
'ioctl|fcntl|poll|ppoll|select|pselect|epoll_wait|pipe|pipe2|dup|dup2|mmap|munmap|memfd_create|'\
'ftruncate|unlink|fork|vfork|execve|execv|execvp|waitpid|wait|kill|raise|signal|sigaction|'\
'sigprocmask|clock_gettime|gettimeofday|nanosleep|usleep|sleep|timer_create|timerfd_create|'\
'setenv|unsetenv|isatty|tcgetattr|tcsetattr|getpid|getppid|prctl|dlopen|dlsym|flock|'\
'pthread_create|_exit|syscall)(@.*)?$'

# The library's objects are named after their sources (wav.cpp.o).
objects=()
for source in "$native_dir"/*.cpp; do objects+=("$(basename "$source").o"); done
while IFS= read -r line; do
  member="${line%%:*}"
  symbol="${line##* }"
  for object in "${objects[@]}"; do
    [[ "$member" == "$object" ]] || continue
    if grep -qE "$forbidden" <<<"$symbol"; then
      echo "$member calls the platform: $symbol" >&2
      status=1
    fi
  done
done < <(nm --undefined-only --print-file-name --format=posix "$library" 2>/dev/null |
  sed -E 's/^[^[]*\[([^]]+)\]: */\1: /' | awk '{print $1, $2}')

for source in "$native_dir"/*.h "$native_dir"/*.cpp; do
  while IFS= read -r line; do
    header="$(sed -E 's/^#include[[:space:]]*[<"]([^>"]+)[>"].*/\1/' <<<"$line")"
    if [[ "$line" == *'"'* ]]; then
      [[ -f "$native_dir/$header" || -f "$core_dir/$header" ]] && continue
    else
      # The C++ standard library's headers have no extension and no folder.
      [[ "$header" != */* && "$header" != *.* ]] && continue
    fi
    echo "$source includes $header, which is neither native's nor the core's" >&2
    status=1
  done < <(grep -E '^#include' "$source")
done
exit "$status"

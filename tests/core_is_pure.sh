#!/usr/bin/env bash
# The console layer's core makes no system calls and includes no platform
# header, so that another platform builds it unchanged:
#   core_is_pure.sh LIBRARY CORE_DIR
# fails when the library calls one of the C library's system call wrappers
# (or the few other platform functions below), or when a core source
# includes anything but the core's own headers and the C++ standard
# library's.
set -euo pipefail
library="$1"
core_dir="$2"
status=0

forbidden='^(open|openat|creat|close|read|write|pread|pwrite|readv|writev|lseek|fstat|stat|lstat|'\
'ioctl|fcntl|poll|ppoll|select|pselect|epoll_wait|pipe|pipe2|dup|dup2|mmap|munmap|memfd_create|'\
'ftruncate|unlink|fork|vfork|execve|execv|execvp|waitpid|wait|kill|raise|signal|sigaction|'\
'sigprocmask|clock_gettime|gettimeofday|time|nanosleep|usleep|sleep|timer_create|timerfd_create|'\
'getenv|setenv|unsetenv|isatty|tcgetattr|tcsetattr|getpid|getppid|prctl|dlopen|dlsym|'\
'pthread_create|fopen|fwrite|fprintf|printf|puts|perror|exit|_exit|abort|syscall)(@.*)?$'
called="$(nm --undefined-only --format=just-symbols "$library" | sort -u)"
if found="$(grep -E "$forbidden" <<<"$called")"; then
  echo "the core calls the platform:" >&2
  echo "$found" >&2
  status=1
fi

for source in "$core_dir"/*.h "$core_dir"/*.cpp; do
  while IFS= read -r line; do
    header="$(sed -E 's/^#include[[:space:]]*[<"]([^>"]+)[>"].*/\1/' <<<"$line")"
    if [[ "$line" == *'"'* ]]; then
      [[ -f "$core_dir/$header" ]] && continue
    else
      # The C++ standard library's headers have no extension and no folder.
      [[ "$header" != */* && "$header" != *.* ]] && continue
    fi
    echo "$source includes $header, which is not the core's" >&2
    status=1
  done < <(grep -E '^#include' "$source")
done
exit "$status"

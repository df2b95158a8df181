#!/usr/bin/env bash
# The console layer waits in one place:
#   one_wait.sh CONSOLE_DIR
# fails unless exactly one file of CONSOLE_DIR calls poll, ppoll, select,
# pselect or epoll, leaving out the audio modules (posix/sound/modules/,
# whose sound libraries' loops are their own) and the one retry of a
# blocked write in posix/tty/write_all.cpp, which may make one such call
# and no more. Comments and string literals do not count.
set -euo pipefail
console_dir="$(cd "$1" && pwd)"
split="$(dirname "$(realpath "$0")")/support/split_comments.awk"
cd "$console_dir"

# A call: the name, not as a member (after . or ->) nor part of a longer
# name, then its parenthesis.
call='(^|[^A-Za-z0-9_.>])(poll|ppoll|select|pselect|epoll_[a-z_]+)[[:space:]]*\('
calls() { awk -v keep=code -f "$split" "$1" | grep -cE "$call" || true; }

status=0
waiting=()
while IFS= read -r file; do
  n="$(calls "$file")"
  [[ "$n" -gt 0 ]] || continue
  if [[ "$file" == posix/tty/write_all.cpp ]]; then
    if [[ "$n" -gt 1 ]]; then
      echo "$file: $n calls that wait where the blocked write's retry is one" >&2
      status=1
    fi
    continue
  fi
  waiting+=("$file")
done < <(find . -path ./posix/sound/modules -prune -o \( -name '*.h' -o -name '*.cpp' \) -print |
  sed 's|^\./||' | sort)

if [[ "${#waiting[@]}" -ne 1 ]]; then
  echo "the console waits in ${#waiting[@]} files, not one: ${waiting[*]}" >&2
  status=1
fi
exit "$status"

#!/usr/bin/env bash
# The console layer's modules include each other in one direction only:
#   console_includes.sh CONSOLE_DIR
# fails when the include graph of CONSOLE_DIR has a circle. A header and
# its source are one module (terminal_run.h and terminal_run.cpp): a
# source that includes another module's header, whose source includes the
# first one's, is a circle as much as two headers including each other. A quoted include is
# looked for beside the file that names it, then where the build looks
# (the console folder, its native, posix and core folders).
set -euo pipefail
console_dir="$(cd "$1" && pwd)"
cd "$console_dir"

module() { sed -E 's/\.(h|cpp)$//' <<<"$1"; }

edges=""
while IFS= read -r file; do
  from="$(module "$file")"
  # Every module is a node, also one that includes nothing.
  edges+="$from $from"$'\n'
  while IFS= read -r header; do
    target=""
    for dir in "$(dirname "$file")" . native posix core; do
      if [[ -f "$dir/$header" ]]; then
        target="$(realpath --relative-to=. "$dir/$header")"
        break
      fi
    done
    [[ -n "$target" ]] || continue
    to="$(module "$target")"
    [[ "$to" == "$from" ]] || edges+="$to $from"$'\n'
  done < <(sed -nE 's/^#include[[:space:]]*"([^"]+)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)

if ! order="$(tsort <<<"$edges" 2>&1 >/dev/null)" || [[ -n "$order" ]]; then
  echo "the console's includes go round in a circle:" >&2
  echo "$order" >&2
  exit 1
fi

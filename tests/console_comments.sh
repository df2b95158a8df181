#!/usr/bin/env bash
# No comment in the console layer names a source file that is not there:
#   console_comments.sh SOURCE_DIR
# fails when a comment of a file under SOURCE_DIR/console names a *.h,
# *.cpp or *.js file found nowhere: not beside the file, not in the folders
# the build looks in (console and its folders), not from the source tree's
# root, nor as the end of a path in the tree, nor among the system's
# headers (a comment may name the one a call comes from).
set -euo pipefail
root="$(cd "$1" && pwd)"
split="$(dirname "$(realpath "$0")")/support/split_comments.awk"
cd "$root"

# Every file of the source tree, for a name given as the end of a path.
tree="$(find . \( -name build -o -name node_modules -o -name .git \) -prune -o -type f -print |
  sed 's|^\./||')"

there() {
  local file="$1" name="$2" dir
  for dir in "$(dirname "$file")" console console/posix console/native console/core .; do
    [[ -f "$dir/$name" ]] && return 0
  done
  grep -qE "(^|/)${name//./\\.}\$" <<<"$tree" && return 0
  for dir in /usr/include /usr/include/*/ /usr/local/include; do
    [[ -f "$dir/$name" ]] && return 0
  done
  return 1
}

status=0
while IFS= read -r file; do
  while IFS=: read -r number name; do
    if ! there "$file" "$name"; then
      echo "$file:$number: a comment names $name, which does not exist" >&2
      status=1
    fi
  done < <(awk -v keep=comments -f "$split" "$file" |
    grep -noE '[A-Za-z0-9_][A-Za-z0-9_./-]*\.(h|cpp|js)\b' || true)
done < <(find console \( -name '*.h' -o -name '*.cpp' -o -name '*.js' \) | sort)
exit "$status"

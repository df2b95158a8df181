#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time, side by side, on a
# copy of its seed corpus (the repository's corpus is never written to).
# Fails on any crash, sanitizer report, failed check, timeout or leak; the
# input that did it is kept under the build directory and shown in hex.
#   fuzz/run.sh [seconds per target, default 60]
# FUZZ_BUILD_DIR overrides the build directory (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
targets=(keys screen)

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"

pids=()
for target in "${targets[@]}"; do
  cp -r "fuzz/corpus/$target" "$work/$target"
  # A leak or failed check aborts with a report; so does an input that takes
  # more than 10 s, which no input of 4 KiB should.
  "$build/${target}_fuzz" -max_len=4096 -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$work/$target" \
    >"$work/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$target.log" | grep -o '[0-9]*$')"
    echo "fuzz ${target}: ${runs:-?} inputs in ${seconds} s, no failure"
  else
    status=1
    echo "fuzz ${target}: FAILED"
    grep -E 'ERROR|runtime error|_fuzz:|SUMMARY' "$work/$target.log" | head -20 || true
    tail -n 40 "$work/$target.log"
    for input in "$artifacts/$target-"*; do
      [ -e "$input" ] || continue
      echo "input that failed: $input"
      od -A d -t x1 "$input" | head -40
    done
  fi
done
exit "$status"

#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks that
# what it installs works where it lands: the menu program finds its players
# beside itself when started from elsewhere, the player records a WAV of the
# tune's length, and the manual pages format without a warning.
#
# Usage: package_test.sh BUILD_DIR
#
# As root on Debian it also installs the package with apt-get and removes it
# again, unless a tonarello package is installed already (which it leaves
# alone).
set -euo pipefail

say() { printf 'package_test: %s\n' "$*"; }
fail() {
  printf 'package_test: FAIL: %s\n' "$*" >&2
  exit 1
}

[ $# -eq 1 ] || fail "usage: $0 BUILD_DIR"
build=$(cd "$1" && pwd) || fail "no build directory $1"
[ -f "$build/CPackConfig.cmake" ] || fail "$build has no CPackConfig.cmake (not configured?)"

for tool in dpkg dpkg-deb dpkg-shlibdeps man groff file script perl od; do
  command -v "$tool" >/dev/null || fail "$tool is missing (packages: dpkg-dev man-db groff-base file)"
done

cpack=$(sed -n 's/^CMAKE_CPACK_COMMAND:INTERNAL=//p' "$build/CMakeCache.txt")
[ -x "${cpack:-}" ] || cpack=$(command -v cpack) || fail "cpack not found"

work=$(mktemp -d)
# apt's download user must be able to read the package it is given.
chmod 755 "$work"
installed_by_us=""
cleanup() {
  if [ -n "$installed_by_us" ]; then
    say "removing the package after a failure"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 remove -y -qq tonarello >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- build the package -------------------------------------------------------
say "building the package with $cpack -G DEB"
# Into the scratch directory, so that nothing lands in the build tree.
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb="$work/pkg/tonarello_${version}_${arch}.deb"
[ -f "$deb" ] || fail "expected $deb; cpack made: $(ls "$work/pkg")"
say "made $(basename "$deb")"

# --- what is in it -----------------------------------------------------------
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./||' | sort >"$work/contents"
man_dir=usr/share/man/man6
# The PipeWire module is built where libpipewire-0.3 was found.
modules="usr/lib/tonarello/libtonarello_audio.so usr/lib/tonarello/libtonarello_audio_pulse.so"
[ -f "$build/lib/tonarello/libtonarello_audio_pipewire.so" ] &&
  modules="$modules usr/lib/tonarello/libtonarello_audio_pipewire.so"
# shellcheck disable=SC2086 # the module list splits into its paths
expected=$(printf '%s\n' usr/bin/exittune usr/bin/opentune usr/bin/tonarela \
  $modules usr/share/applications/tonarello.desktop | sort)
# Manual pages may be compressed or not.
actual=$(sed -E 's/\.gz$//' "$work/contents" | grep -v "^$man_dir/" || true)
[ "$actual" = "$expected" ] ||
  fail "package files differ from the programs, their audio modules and the desktop entry:$(printf '\n%s' "$actual")"
for page in tonarela opentune exittune; do
  grep -Eq "^$man_dir/$page\.6(\.gz)?$" "$work/contents" || fail "no manual page $page.6 in the package"
done
[ "$(grep -c "^$man_dir/" "$work/contents")" -eq 3 ] || fail "more manual pages than the three"
say "contents: the three programs, their three manual pages, the desktop entry"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tonarello ] || fail "package name is $(field Package)"
[ "$(field Section)" = sound ] || fail "section is $(field Section)"
field Depends | grep -q 'libsdl2' || fail "Depends does not name SDL2: $(field Depends)"
field Depends | grep -q 'libpulse0' || fail "Depends does not name libpulse0: $(field Depends)"
if [ -f "$build/lib/tonarello/libtonarello_audio_pipewire.so" ]; then
  field Depends | grep -q 'libpipewire-0.3-0' || fail "Depends does not name libpipewire-0.3-0: $(field Depends)"
fi
say "control: Package tonarello $(field Version), Section sound, Depends $(field Depends)"

# --- run what it installs ----------------------------------------------------
# The keys for one run of the menu program, written into its terminal once
# the screen in LOG asks for them.
feed_keys() {
  local log=$1 _
  for _ in $(seq 300); do
    grep -q 'PRESS ANY KEY' "$log" 2>/dev/null && break
    sleep 0.1
  done
  printf x
  sleep 0.3
  # A lone Esc is told from the start of a key sequence by the pause after it.
  printf '\033'
  sleep 0.2
  printf '\033'
  # The terminal's input stays open until the closing credit line is out.
  for _ in $(seq 300); do
    grep -q 'and Programming by Quennelsworth' "$log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.5
}

# The row of the cursor placement that TEXT follows in the terminal output
# LOG, with only colour changes, blanks and skips between them.
row_before() {
  perl -e 'my $want = shift; local $/; my $s = <>;
    print $s =~ /\e\[(\d+)(?:;\d+)?H(?:\e\[[0-9;]*[mXC]| )*\Q$want\E/ ? $1 : "none"' "$1" "$2"
}

# Runs TONARELA in a pseudo-terminal from an unrelated directory, answers the
# continue prompt, leaves through the menu, and checks that both players were
# found and that the opening one drew its credit line on row 18, under the
# panel.
check_menu_program() {
  local tonarela=$1 label=$2
  local log="$work/$label.screen" trace="$work/$label.trace"
  rm -f "$log" "$trace"
  set +e
  feed_keys "$log" | (cd /tmp && TONARELLO_CLOCK=virtual TONARELLO_AUDIO=none \
    TONARELLO_TRACE="$trace" timeout 60 script -qfec "stty cols 80 rows 25; exec '$tonarela'" \
    "$log" >/dev/null)
  local status=${PIPESTATUS[1]}
  set -e
  [ "$status" -eq 0 ] || fail "$label: $tonarela ended with status $status"
  grep -q ' opentune sound ' "$trace" || fail "$label: no opentune notes in the trace: not found"
  grep -q ' exittune sound ' "$trace" || fail "$label: no exittune notes in the trace: not found"
  local credit_row prompt_row
  credit_row=$(row_before 'Adaptation,Arrangement,Programming by Quennelsworth' "$log")
  prompt_row=$(row_before '........................PRESS ANY KEY TO CONTINUE' "$log")
  [ "$credit_row" = 18 ] || fail "$label: the opening credit line is on row $credit_row, not 18"
  [ "$prompt_row" = 19 ] || fail "$label: the continue prompt is on row $prompt_row, not 19"
  say "$label: $tonarela run from /tmp found both players ($(grep -c ' opentune ' "$trace") opentune and $(grep -c ' exittune ' "$trace") exittune trace lines); credit line on row 18, prompt on row 19"
}

# Records the opening tune with the virtual clock and checks its length.
check_recording() {
  local opentune=$1 label=$2
  local wav="$work/$label.wav"
  (cd /tmp && TONARELLO_CLOCK=virtual TONARELLO_AUDIO="wav:$wav" "$opentune" >/dev/null) ||
    fail "$label: $opentune failed"
  file -b "$wav" | grep -q 'WAVE audio, Microsoft PCM, 16 bit, mono 48000 Hz' ||
    fail "$label: not a 16-bit mono 48000 Hz WAV: $(file -b "$wav")"
  local size data samples expected_samples=$((42020 * 48))
  size=$(stat -c %s "$wav")
  data=$(od -An -tu4 -j40 -N4 "$wav" | tr -d ' ')
  [ "$size" -eq $((44 + data)) ] || fail "$label: $size bytes, but the header promises 44 + $data"
  [ $((data % 2)) -eq 0 ] || fail "$label: odd data length $data"
  samples=$((data / 2))
  # The tune is 42.02 s; the tone's end may ring on for a few milliseconds.
  local diff=$((samples - expected_samples))
  [ "${diff#-}" -le 480 ] ||
    fail "$label: $samples samples, not about $expected_samples (42.02 s at 48000 Hz)"
  say "$label: opentune recorded $size bytes = 44 + 2 x $samples samples ($((samples / 48)) ms)"
}

root="$work/root"
dpkg -x "$deb" "$root"
say "unpacked with dpkg -x into $root"
check_menu_program "$root/usr/bin/tonarela" unpacked
check_recording "$root/usr/bin/opentune" unpacked
for page in "$root/$man_dir"/*; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
    fail "man could not format $(basename "$page")"
  [ -z "$warnings" ] || fail "man warns about $(basename "$page"):$(printf '\n%s' "$warnings")"
done
say "man --warnings -l: no warnings on the three pages"
if command -v desktop-file-validate >/dev/null; then
  # Hints are advice only; warnings and errors are not.
  report=$(desktop-file-validate "$root/usr/share/applications/tonarello.desktop" 2>&1) ||
    fail "desktop-file-validate rejects the desktop entry:$(printf '\n%s' "$report")"
  if printf '%s\n' "$report" | grep -Eq ': (warning|error):'; then
    fail "desktop-file-validate: $report"
  fi
  say "desktop-file-validate: the desktop entry is valid"
else
  say "desktop-file-validate not installed (desktop-file-utils): desktop entry not validated"
fi

# --- install and remove it for real -------------------------------------------
if [ "$(id -u)" -ne 0 ] || [ ! -f /etc/debian_version ] || ! command -v apt-get >/dev/null; then
  say "not root on Debian: apt-get install skipped"
elif dpkg-query -W -f='${Status}' tonarello 2>/dev/null | grep -q 'install ok installed'; then
  say "a tonarello package is installed already: apt-get install skipped, it is left alone"
else
  say "installing with apt-get install ./$(basename "$deb")"
  installed_by_us=yes
  (cd "$work/pkg" && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq "./$(basename "$deb")") \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
  bindir=""
  for dir in /usr/games /usr/bin; do
    [ -x "$dir/tonarela" ] && bindir=$dir && break
  done
  [ -n "$bindir" ] || fail "installed, but no tonarela in /usr/games or /usr/bin"
  check_menu_program "$bindir/tonarela" installed
  check_recording "$bindir/opentune" installed
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 remove -y -qq tonarello >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get remove failed"; }
  installed_by_us=""
  for dir in /usr/games /usr/bin; do
    for program in tonarela opentune exittune; do
      [ ! -e "$dir/$program" ] || fail "$dir/$program is still there after apt-get remove"
    done
  done
  say "removed with apt-get remove: no tonarela, opentune or exittune left in /usr/games or /usr/bin"
fi

say "PASS"

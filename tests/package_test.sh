#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks that
# what it installs works where it lands: the menu program finds its players
# beside itself when started from elsewhere, the player records a WAV of the
# tune's length, and the manual pages format without a warning.
#
# Usage: package_test.sh BUILD_DIR
#
# It also installs the package with dpkg into a throwaway root of its own
# (its own instdir and admin folder, maintainer scripts included) and
# removes it from there again: nothing is installed on, or removed from,
# the machine itself, which may have the package installed.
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
trap 'rm -rf "$work"' EXIT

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
# The audio modules, as their table (audio_modules in audio_module.h) lists
# them, one "kind file optional" a line: each one the package carries, an
# optional one (built where its library was found) where the build made it.
source_dir=$(cd "$(dirname "$0")/.." && pwd)
module_rows=$(sed -nE 's/^ *\{audio_module_kind::([a-z_]+), "([^"]+)", "[^"]+", (true|false),.*/\1 \2 \3/p' \
  "$source_dir/console/posix/sound/modules/audio_module.h")
[ -n "$module_rows" ] || fail "no rows of audio_modules read from audio_module.h"
module_file() { awk -v kind="$1" '$1 == kind { print $2 }' <<<"$module_rows"; }
modules=""
while read -r _ file optional; do
  [ "$optional" = true ] && [ ! -f "$build/lib/tonarello/$file" ] && continue
  modules="$modules usr/lib/tonarello/$file"
done <<<"$module_rows"
# shellcheck disable=SC2086 # the module list splits into its paths
expected=$(printf '%s\n' usr/bin/exittune usr/bin/opentune usr/bin/tonarela \
  $modules usr/share/applications/tonarello.desktop | sort)
# Manual pages may be compressed or not.
# The documents, icon and metadata are checked below, in their own block.
actual=$(sed -E 's/\.gz$//' "$work/contents" | grep -v "^$man_dir/" |
  grep -Ev '^usr/share/(doc|icons|metainfo)/' || true)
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
if [ -f "$build/lib/tonarello/$(module_file pipewire)" ]; then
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

# --- what Debian's checkers say, and what menus and software centres read ----
# On the package file and a tree of its own, unpacked with dpkg-deb: the
# copyright and changelog, no maintainer scripts, the icon in the sizes its
# folders name, the desktop entry naming it, the AppStream metadata naming
# the entry. lintian, desktop-file-validate and appstreamcli come with the
# test packages (scripts/deps.sh); one that is missing is said and skipped.
check_documents() {
  local tree=$1 doc=$1/usr/share/doc/tonarello
  [ -f "$doc/copyright" ] || fail "no usr/share/doc/tonarello/copyright"
  head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
  grep -q '^License: OFL-1.1$' "$doc/copyright" || fail "the copyright file does not name the font's licence"
  # The font's licence as the source carries it, word for word (its
  # paragraph's lines, with " ." standing for a blank one).
  local ofl
  ofl=$(awk '/^License: OFL-1.1$/ { on = 1; next }
    on && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print; next } { on = 0 }' "$doc/copyright")
  [ "$ofl" = "$(sed -n '/^SIL OPEN FONT LICENSE/,$p' "$source_dir/web/FONT-LICENSE.txt" | sed 's/[[:space:]]*$//')" ] ||
    fail "the copyright file's OFL-1.1 text differs from web/FONT-LICENSE.txt"
  # TONARELLO's own files are under the MIT licence of LICENSE, word for
  # word the same in the copyright file's Expat paragraph.
  awk '/^Files: \*$/ { on = 1; next } on && /^License:/ { print; exit }' "$doc/copyright" | grep -qx 'License: Expat' ||
    fail "the copyright file does not put Files: * under Expat"
  local expat
  expat=$(awk '/^License: Expat$/ { on = 1; next }
    on && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print; next } { on = 0 }' "$doc/copyright")
  [ -n "$expat" ] && [ "$expat" = "$(sed -n '/^Permission is hereby granted/,/^SOFTWARE[.]$/p' "$source_dir/LICENSE")" ] ||
    fail "the copyright file's Expat text differs from LICENSE"
  [ -f "$doc/changelog.gz" ] || fail "no usr/share/doc/tonarello/changelog.gz"
  local logged
  logged=$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l- -S Version) || fail "the changelog does not parse"
  [ "$logged" = "$(field Version)" ] || fail "the changelog's latest version is $logged, the package's $(field Version)"
  mkdir "$work/control"
  dpkg-deb -e "$deb" "$work/control"
  local script
  for script in preinst postinst prerm postrm triggers; do
    [ ! -e "$work/control/$script" ] || fail "the package has a $script: $(cat "$work/control/$script")"
  done
  say "documents: a machine-readable copyright under Expat as LICENSE, with the font's licence, changelog.gz of version $logged, no maintainer scripts"
}

check_desktop_integration() {
  local tree=$1 icons=$1/usr/share/icons/hicolor
  local entry=$tree/usr/share/applications/tonarello.desktop
  local metainfo=$tree/usr/share/metainfo/invalid.tonarello.tonarello.metainfo.xml
  local icon
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ "$icon" = tonarello ] || fail "the desktop entry's icon is '$icon', not tonarello"
  [ -f "$icons/scalable/apps/$icon.svg" ] || fail "no scalable icon $icon.svg"
  grep -q '<svg' "$icons/scalable/apps/$icon.svg" || fail "$icon.svg is no SVG drawing"
  local size png
  for size in 16 22 24 32 48 64 128 256; do
    png=$icons/${size}x$size/apps/$icon.png
    [ -f "$png" ] || fail "no ${size}x$size icon"
    file -b "$png" | grep -q "^PNG image data, $size x $size," ||
      fail "the ${size}x$size icon is $(file -b "$png")"
  done
  [ -f "$metainfo" ] || fail "no AppStream metadata in usr/share/metainfo"
  grep -q '<launchable type="desktop-id">tonarello.desktop</launchable>' "$metainfo" ||
    fail "the AppStream metadata does not name the desktop entry"
  grep -q '<project_license>MIT</project_license>' "$metainfo" ||
    fail "the AppStream metadata does not give the project's licence as MIT"
  say "desktop: Icon=$icon, in hicolor as SVG and PNG of 16 to 256 pixels; the AppStream metadata launches tonarello.desktop"
  local report
  if command -v desktop-file-validate >/dev/null; then
    report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate:$(printf '\n%s' "$report")"
    [ -z "$report" ] || fail "desktop-file-validate has something to say:$(printf '\n%s' "$report")"
    say "desktop-file-validate: nothing to say about the desktop entry"
  else
    say "desktop-file-validate not installed (desktop-file-utils): skipped"
  fi
  if command -v appstreamcli >/dev/null; then
    report=$(appstreamcli validate --no-net "$metainfo" 2>&1) ||
      fail "appstreamcli validate:$(printf '\n%s' "$report")"
    # The id is under the contact address's reserved domain (.invalid), which
    # is not one of the top-level domains appstreamcli knows: that note, and
    # only that one, is expected.
    local notes
    notes=$(printf '%s\n' "$report" | grep -E '^[EWIP]: ' | grep -v ': cid-maybe-not-rdns ' || true)
    [ -z "$notes" ] || fail "appstreamcli validate has something to say:$(printf '\n%s' "$notes")"
    say "appstreamcli validate --no-net: valid, with no note but the id's domain"
  else
    say "appstreamcli not installed (appstream): skipped"
  fi
}

check_lintian() {
  if ! command -v lintian >/dev/null; then
    say "lintian not installed: skipped"
    return
  fi
  local report
  # Root is told that it need not be, on stderr.
  report=$(lintian -I --pedantic "$deb" 2>/dev/null) || true
  local serious
  serious=$(printf '%s\n' "$report" | grep -E '^[EW]: ' || true)
  [ -z "$serious" ] || fail "lintian:$(printf '\n%s' "$serious")"
  if [ -n "$report" ]; then
    say "lintian: no error or warning; to review:$(printf '\n  %s' "$report")"
  else
    say "lintian -I --pedantic: nothing to say"
  fi
}

checked="$work/checked"
dpkg-deb -x "$deb" "$checked"
check_documents "$checked"
check_desktop_integration "$checked"
check_lintian

# --- install and remove it, in a root of its own ------------------------------
# dpkg with its own root and admin folder, so that the machine's own package
# database and folders are never touched. The maintainer scripts run without
# a chroot (the throwaway root has no shell); the package has none today
# (check_documents), and an ldconfig one would call only notes the call,
# since the machine's linker cache is not the throwaway root's.
instroot="$work/instroot"
admin="$instroot/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$work/stubs"
: >"$admin/status"
: >"$admin/available"
printf '#!/bin/sh\necho "ldconfig $*" >>"%s"\n' "$work/scripts.log" >"$work/stubs/ldconfig"
chmod 755 "$work/stubs/ldconfig"
own_dpkg() {
  PATH="$work/stubs:$PATH" dpkg --root="$instroot" --admindir="$admin" --log="$work/dpkg.log" \
    --force-not-root --force-script-chrootless --force-depends "$@"
}
machine_status=$(dpkg-query -W -f='${Status} ${Version}' tonarello 2>/dev/null || true)
own_dpkg -i "$deb" >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log" >&2; fail "dpkg -i into $instroot failed"; }
own_dpkg -s tonarello 2>/dev/null | grep -q '^Status: install ok installed' ||
  fail "dpkg does not list tonarello as installed in $instroot"
# Every package the programs depend on is on this machine (read only).
for dep in $(field Depends | tr -d ' ' | tr ',' '\n' | sed 's/|.*//; s/(.*//'); do
  dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q 'install ok installed' ||
    fail "the package depends on $dep, which this machine does not have"
done
check_menu_program "$instroot/usr/bin/tonarela" installed
check_recording "$instroot/usr/bin/opentune" installed
own_dpkg -r tonarello >"$work/dpkg-remove.log" 2>&1 ||
  { cat "$work/dpkg-remove.log" >&2; fail "dpkg -r in $instroot failed"; }
for program in tonarela opentune exittune; do
  [ ! -e "$instroot/usr/bin/$program" ] || fail "usr/bin/$program is still there after dpkg -r"
done
[ -z "$(find "$instroot/usr" -type f 2>/dev/null)" ] ||
  fail "files left after dpkg -r: $(find "$instroot/usr" -type f)"
[ "$(dpkg-query -W -f='${Status} ${Version}' tonarello 2>/dev/null || true)" = "$machine_status" ] ||
  fail "the machine's own tonarello package changed"
say "installed with dpkg -i into $instroot, ran from there, removed with dpkg -r: nothing left; the machine's own package database untouched"

say "PASS"

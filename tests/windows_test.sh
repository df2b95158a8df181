#!/usr/bin/env bash
# The Windows console edition (build-windows/, from ./scripts/windows) under
# wine, against the terminal edition built in build/:
#   tests/windows_test.sh
# - opentune.exe and exittune.exe on the virtual clock write the same trace,
#   the same standard output and the same WAV recording as opentune and
#   exittune; a recording onto the trace's own file is refused, the file
#   left as it was, and so is one into a file another run is recording;
# - tonarela.exe in an 80x25 tmux on the virtual clock shows the welcome
#   panel's text as tonarela does in the same tmux, and one road (continue,
#   the scale chart, Esc, sheet 1, six note keys, Esc, Esc) gives the same
#   whole-session trace, the same recording (the players' tunes in it) and
#   the same last screen; so do the keys without a
#   character, with Shift, Ctrl and Alt, and Ctrl-C;
# - tonarela.exe's first frame waits for no device: with a sound server
#   that never answers it shows within 2 s of when it does without sound;
# - opentune.exe on the real clock, through wine's PulseAudio driver into a
#   private server's pipe sink read at the sink's own rate: every rest of the
#   tune where the score puts it, within 3 ms, once the first is aligned
#   (skipped, saying so, where pulseaudio is not installed);
# - the zip holds the three programs, the README and the licence, and no
#   program needs a DLL that is not Windows' own (scripts/windows checks
#   that as it builds).
# wine runs in a prefix of its own in a temporary folder, never ~/.wine.
# Where wine cannot start a program here, the test says so and skips.
set -euo pipefail
cd "$(dirname "$0")/.."
win=build-windows/bin
lx=build/bin
for f in $win/tonarela.exe $win/opentune.exe $win/exittune.exe $lx/tonarela $lx/opentune $lx/exittune; do
  [ -x "$f" ] || { echo "windows_test: no $f (./scripts/windows and ./scripts/test build them)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/tonarello-windows.XXXXXX)
sockets=()
server=""
reader=""
cleanup() {
  for s in "${sockets[@]}"; do tmux -L "$s" kill-server 2>/dev/null || true; done
  for pid in $reader $server; do kill "$pid" 2>/dev/null || true; done
  # The prefix's own wine server ends with it.
  WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export WINEPREFIX=$work/prefix WINEDEBUG=-all
say() { echo "windows_test: $*"; }
fail() {
  echo "windows_test: FAIL: $*" >&2
  exit 1
}
# A path of the work folder as wine's programs name it (drive Z: is /).
wpath() { echo "Z:${1//\//\\}"; }

if ! wineboot -i >"$work/wineboot.log" 2>&1 ||
  ! TONARELLO_CLOCK=virtual wine $win/opentune.exe </dev/null >/dev/null 2>>"$work/wineboot.log"; then
  say "SKIP: wine cannot run a program here ($(tail -1 "$work/wineboot.log"))"
  exit 0
fi
say "wine $(wine --version 2>/dev/null) in a private prefix"

# --- the players, alone, on the virtual clock -------------------------------
for player in opentune exittune; do
  TONARELLO_CLOCK=virtual TONARELLO_AUDIO=null TONARELLO_TRACE=$work/$player.lx.trace \
    $lx/$player >"$work/$player.lx.out" 2>"$work/$player.lx.err"
  TONARELLO_CLOCK=virtual TONARELLO_AUDIO=null TONARELLO_TRACE="$(wpath "$work/$player.win.trace")" \
    wine $win/$player.exe >"$work/$player.win.out" 2>"$work/$player.win.err" </dev/null
  cmp -s "$work/$player.lx.trace" "$work/$player.win.trace" ||
    fail "$player.exe's trace differs from $player's: $(diff "$work/$player.lx.trace" "$work/$player.win.trace" | head -3)"
  cmp -s "$work/$player.lx.out" "$work/$player.win.out" || fail "$player.exe's output differs from $player's"
  # The standard error in Windows' text mode ends its lines with CR LF.
  [ "$(tr -d '\r' <"$work/$player.win.err")" = "$(cat "$work/$player.lx.err")" ] ||
    fail "$player.exe says \"$(cat "$work/$player.win.err")\", $player \"$(cat "$work/$player.lx.err")\""
  say "$player.exe: the trace ($(wc -l <"$work/$player.win.trace") lines), the credit line and \"$(tr -d '\r' <"$work/$player.win.err")\" as $player's"
done

# The recording, made by the player alone.
for player in opentune exittune; do
  TONARELLO_CLOCK=virtual TONARELLO_AUDIO=wav:$work/$player.lx.wav $lx/$player >/dev/null
  TONARELLO_CLOCK=virtual TONARELLO_AUDIO="wav:$(wpath "$work/$player.win.wav")" \
    wine $win/$player.exe >/dev/null </dev/null
  [ "$(stat -c %s "$work/$player.lx.wav")" -gt 100000 ] || fail "$player recorded next to nothing"
  cmp -s "$work/$player.lx.wav" "$work/$player.win.wav" ||
    fail "$player.exe's recording differs from $player's: $(cmp "$work/$player.lx.wav" "$work/$player.win.wav" 2>&1 | head -1)"
  say "$player.exe: the recording ($(stat -c %s "$work/$player.win.wav") bytes) as $player's"
done
# The recording and the trace on one file would spoil each other: refused,
# the file as it was.
echo kept >"$work/one.file"
status=0
TONARELLO_CLOCK=virtual TONARELLO_AUDIO="wav:$(wpath "$work/one.file")" \
  TONARELLO_TRACE="$(wpath "$work/one.file")" wine $win/opentune.exe >/dev/null \
  2>"$work/one.err" </dev/null || status=$?
[ "$status" = 2 ] && grep -q "is the same file as the recording" "$work/one.err" &&
  [ "$(cat "$work/one.file")" = kept ] ||
  fail "a recording onto the trace's file: status $status, \"$(cat "$work/one.err")\", the file \"$(head -c 40 "$work/one.file")\""
say "a recording onto the trace's own file is refused: \"$(tr -d '\r' <"$work/one.err")\""

# Another run recording into the same file meanwhile is refused, and the
# file goes on growing under the first run.
TONARELLO_AUDIO="wav:$(wpath "$work/held.wav")" wine $win/opentune.exe >/dev/null 2>&1 </dev/null &
holder=$!
for i in $(seq 1 200); do [ "$(stat -c %s "$work/held.wav" 2>/dev/null || echo 0)" -gt 44 ] && break; sleep 0.05; done
status=0
TONARELLO_CLOCK=virtual TONARELLO_AUDIO="wav:$(wpath "$work/held.wav")" wine $win/opentune.exe \
  >/dev/null 2>"$work/held.err" </dev/null || status=$?
before=$(stat -c %s "$work/held.wav")
sleep 0.5
after=$(stat -c %s "$work/held.wav")
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
[ "$status" = 2 ] && grep -q "another run is recording into it" "$work/held.err" && [ "$after" -gt "$before" ] ||
  fail "a second run into a recording: status $status, \"$(cat "$work/held.err")\", the file $before then $after bytes"
say "a second run into a file being recorded is refused: \"$(tr -d '\r' <"$work/held.err")\""

# --- the menu program in tmux, 80x25 -----------------------------------------
# Each edition in its own tmux server, the same keys, each sent once the
# screen before it shows (wine's console reads its terminal for Esc with a
# pause of its own, so the keys go one by one).
# Each tmux server's socket is named after this run, beside any other's.
tag=tonarello-windows-$$
pane() { tmux -L "$tag-$1" capture-pane -p -t road; }
wait_for() {
  local socket=$1 text=$2 i
  for i in $(seq 1 200); do
    pane "$socket" | grep -qF -- "$text" && return 0
    sleep 0.1
  done
  fail "$socket: \"$text\" did not show; the pane: $(pane "$socket")"
}
start_road() {
  local socket=$1
  shift
  sockets+=("$tag-$socket")
  tmux -L "$tag-$socket" -f /dev/null new-session -d -x 80 -y 25 -s road \
    "env TONARELLO_CLOCK=virtual TONARELLO_AUDIO=none $*; echo road ended \$?; sleep 600"
}
keys() {
  local socket=$1 key
  shift
  for key in "$@"; do
    tmux -L "$tag-$socket" send-keys -t road "$key"
    sleep 0.6
  done
}
road() {
  local socket=$1
  wait_for "$socket" "PRESS ANY KEY TO CONTINUE"
  pane "$socket" >"$work/$socket.welcome"
  keys "$socket" x
  wait_for "$socket" "Press [ESC] to exit"
  keys "$socket" Enter Escape 1 q w e r u i Escape Escape
  wait_for "$socket" "road ended"
  pane "$socket" | grep -v "^road ended" >"$work/$socket.end"
}
start_road lx "TONARELLO_TRACE=$work/road.lx.trace TONARELLO_AUDIO=wav:$work/road.lx.wav $lx/tonarela"
start_road win "TONARELLO_TRACE='$(wpath "$work/road.win.trace")' TONARELLO_AUDIO='wav:$(wpath "$work/road.win.wav")' wine $win/tonarela.exe"
road lx
road win
# The keys without a character, with their modifiers, and Ctrl-C, which
# the menu program reads as a key: played on the chart and on sheet 1, the
# same notes in both. (Not Home and End, which wine's console does not
# read from tmux: their sequences there are not the two it knows.)
special_keys=(C-c Left F1 S-F2 C-Left PgUp PgDn Insert F7 S-F7 C-F7 M-F2 M-n Escape 1 Down Right
  Delete F10 M-c)
keys_road() {
  local socket=$1
  wait_for "$socket" "PRESS ANY KEY TO CONTINUE"
  keys "$socket" x
  wait_for "$socket" "Press [ESC] to exit"
  keys "$socket" Enter "${special_keys[@]}" Escape Escape
  wait_for "$socket" "road ended"
}
start_road keys_lx "TONARELLO_TRACE=$work/keys.lx.trace $lx/tonarela"
start_road keys_win "TONARELLO_TRACE='$(wpath "$work/keys.win.trace")' wine $win/tonarela.exe"
keys_road keys_lx
keys_road keys_win
cmp -s "$work/lx.welcome" "$work/win.welcome" ||
  fail "the welcome panel differs: $(diff "$work/lx.welcome" "$work/win.welcome")"
say "tonarela.exe: the welcome panel's text as tonarela's in 80x25"
cmp -s "$work/road.lx.trace" "$work/road.win.trace" ||
  fail "the road's trace differs: $(diff "$work/road.lx.trace" "$work/road.win.trace" | head -5)"
grep -q ' opentune ' "$work/road.win.trace" && grep -q ' exittune ' "$work/road.win.trace" ||
  fail "the road's trace has no player's lines"
cmp -s "$work/road.lx.wav" "$work/road.win.wav" ||
  fail "the road's recording differs: $(cmp "$work/road.lx.wav" "$work/road.win.wav" 2>&1 | head -1)"
# Both tunes and the notes played are in it: longer than the two tunes.
[ "$(stat -c %s "$work/road.win.wav")" -gt "$(($(stat -c %s "$work/opentune.win.wav") + $(stat -c %s "$work/exittune.win.wav")))" ] ||
  fail "the road's recording ($(stat -c %s "$work/road.win.wav") bytes) is shorter than its two tunes"
say "tonarela.exe: the road's recording ($(stat -c %s "$work/road.win.wav") bytes) as tonarela's"
cmp -s "$work/lx.end" "$work/win.end" || fail "the last screen differs: $(diff "$work/lx.end" "$work/win.end")"
say "tonarela.exe: the road's whole-session trace ($(wc -l <"$work/road.win.trace") lines, both players' included) and the last screen as tonarela's"

cmp -s "$work/keys.lx.trace" "$work/keys.win.trace" ||
  fail "the keys' trace differs: $(diff "$work/keys.lx.trace" "$work/keys.win.trace" | head -5)"
notes=$(grep -c ' tonarela sound ' "$work/keys.win.trace")
[ "$notes" -ge 15 ] || fail "the keys without a character played $notes notes"
say "tonarela.exe: ${special_keys[*]}: the same $notes notes and whole trace as tonarela's"

# --- the zip -----------------------------------------------------------------
zip=$(ls build-windows/tonarello-*-windows-x86_64.zip)
folder=$(basename "$zip" .zip)
listed=$(python3 -c 'import sys, zipfile
print("\n".join(sorted(i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist())))' "$zip")
expected=$(printf '%s\n' "$folder/" "$folder/LICENSE.txt" "$folder/README.txt" "$folder/exittune.exe" \
  "$folder/opentune.exe" "$folder/tonarela.exe")
[ "$listed" = "$expected" ] || fail "the zip holds: $listed"
python3 -c 'import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.read(sys.argv[2] + "/LICENSE.txt") == open("LICENSE", "rb").read()
assert b"MIT licence" in z.read(sys.argv[2] + "/README.txt")' "$zip" "$folder" ||
  fail "the zip's licence or README is not the project's"
say "$(basename "$zip"): the three programs, README.txt and LICENSE.txt"

# --- the first screen waits for no device ----------------------------------
# A sound server that takes the connection and never answers: the device's
# thread waits on it for the whole run, and the welcome panel's first frame
# shows as soon as it does with no sound at all (a start-up that waited for
# the device would show it seconds later).
python3 - "$work/silent.sock" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(16)
held = []
while True:
    held.append(s.accept()[0])
PY
server=$!
for i in $(seq 1 100); do [ -S "$work/silent.sock" ] && break; sleep 0.05; done
# Milliseconds from start to the welcome panel's first text, on the real
# clock.
first_frame_ms() {
  local socket=$1 audio=$2 start end i
  sockets+=("$tag-$socket")
  start=$(date +%s%N)
  tmux -L "$tag-$socket" -f /dev/null new-session -d -x 80 -y 25 -s road \
    "env PULSE_SERVER=unix:$work/silent.sock TONARELLO_AUDIO=$audio wine $win/tonarela.exe; sleep 600"
  for i in $(seq 1 400); do
    pane "$socket" | grep -qF "THANK YOU for downloading" && break
    sleep 0.02
  done
  end=$(date +%s%N)
  tmux -L "$tag-$socket" kill-server 2>/dev/null || true
  echo $(((end - start) / 1000000))
}
silent_ms=$(first_frame_ms first_none none)
device_ms=$(first_frame_ms first_auto auto)
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
server=""
[ "$device_ms" -lt $((silent_ms + 2000)) ] ||
  fail "the first frame showed $device_ms ms after start with a sound server that does not answer, $silent_ms ms without sound"
say "tonarela.exe: the first frame $device_ms ms after start with a sound server that does not answer, $silent_ms ms without sound"

# --- the opening tune heard, on the real clock ----------------------------------
# A PulseAudio server of its own, whose pipe sink is read at 48000 samples a
# second through a pipe of one page: the sink plays in real time, never more
# than that page ahead of what was read. (A null sink's monitor read by parec
# loses parts of what it plays.)
if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
  say "SKIP the tune heard: pulseaudio is not installed"
  exit 0
fi
pulse=$work/pulse
mkdir -p "$pulse/run"
mkfifo "$pulse/sink"
export PULSE_SERVER="unix:$pulse/native" PULSE_RUNTIME_PATH="$pulse/run" PULSE_STATE_PATH="$pulse/run"
HOME=$pulse pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no -F /dev/null \
  "--load=module-native-protocol-unix socket=$pulse/native auth-anonymous=1" \
  "--load=module-pipe-sink sink_name=heard file=$pulse/sink format=s16le rate=48000 channels=1" \
  >"$pulse/server.log" 2>&1 &
server=$!
tries=0
until pactl list short sinks >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ "$tries" -le 100 ] || fail "the private PulseAudio server did not start: $(cat "$pulse/server.log")"
  sleep 0.1
done
tune_s=$(awk 'END { print int($1 / 1000) + 8 }' "$work/opentune.lx.trace")
python3 - "$pulse/sink" "$pulse/heard.raw" "$tune_s" <<'PY' &
import errno, fcntl, os, select, sys, time
fifo, out, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
# One page (F_SETPIPE_SZ), once what the sink wrote before is read away:
# the pipe cannot shrink below what it holds.
while True:
    try:
        fcntl.fcntl(fd, 1031, 4096)
        break
    except OSError as e:
        if e.errno != errno.EBUSY:
            raise
        select.select([fd], [], [], 0.01)
        os.read(fd, 1 << 16)
start = time.monotonic()
taken = 0
with open(out, "wb") as f:
    while time.monotonic() - start < seconds:
        want = int((time.monotonic() - start) * 96000) & ~1
        if taken < want and select.select([fd], [], [], 0.01)[0]:
            chunk = os.read(fd, want - taken)
            f.write(chunk)
            taken += len(chunk)
        else:
            time.sleep(0.002)
PY
reader=$!
wine $win/opentune.exe >"$work/heard.out" 2>"$work/heard.err" </dev/null ||
  fail "opentune.exe on the real clock: $(cat "$work/heard.err")"
wait "$reader"
reader=""
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
server=""
[ ! -s "$work/heard.err" ] || fail "opentune.exe on the real clock says: $(cat "$work/heard.err")"
# The rests are the tune's nosound calls; heard, each is the first sample of
# a silence of 10 ms or more after the first sound.
python3 - "$work/opentune.lx.trace" "$pulse/heard.raw" <<'PY' || fail "the rests are not where the score puts them"
import struct, sys
rests_ms = [float(l.split()[0]) for l in open(sys.argv[1]) if l.split()[2] == "nosound"]
data = open(sys.argv[2], "rb").read()
s = struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])
quiet, least = 200, 480
first = next((i for i, v in enumerate(s) if abs(v) > quiet), None)
if first is None:
    sys.exit("windows_test: nothing was heard")
silences, run = [], 0
for i in range(first, len(s)):
    if abs(s[i]) < quiet:
        run += 1
        continue
    if run >= least:
        silences.append((i - run - first) / 48.0)
    run = 0
if run >= least:
    silences.append((len(s) - run - first) / 48.0)
if len(silences) != len(rests_ms):
    sys.exit("windows_test: %d rests in the score, %d silences heard at %s ms"
             % (len(rests_ms), len(silences), [round(t, 1) for t in silences]))
offsets = [(h - silences[0]) - (r - rests_ms[0]) for h, r in zip(silences, rests_ms)]
worst = max(abs(o) for o in offsets)
print("windows_test: %d rests heard, the first %.1f ms after the first sound (the score: %.0f),"
      " the others within %.2f ms of the score" % (len(silences), silences[0], rests_ms[0], worst))
sys.exit(0 if worst <= 3.0 else 1)
PY
say "opentune.exe through wine's PulseAudio driver: every rest within 3 ms of the score"

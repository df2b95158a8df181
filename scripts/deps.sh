# Installs what a fresh Debian machine lacks, as root or through sudo.
# Sourced by the other scripts with the list of packages to install; with
# --progress first, apt's own progress shows.
install_packages() {
  local quiet=-qq
  if [ "${1:-}" = --progress ]; then
    quiet=-q
    shift
  fi
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  [ "$quiet" = -qq ] || printf 'installing: %s\n' "${missing[*]}"
  $sudo apt-get -o DPkg::Lock::Timeout=300 update "$quiet"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 install -y "$quiet" --no-install-recommends "${missing[@]}"
}
# libpipewire-0.3-dev: the PipeWire module, which the build leaves out without it.
RUNTIME_PACKAGES=(build-essential cmake pkg-config libsdl2-dev libpulse-dev libpipewire-0.3-dev
  libncurses-dev)
# Private sound servers with null sinks, recorded from their monitors (the
# CI sink stage, the benchmark's sink part); pipewire-bin's pw-cat is the CI
# midi stage's virtual MIDI keyboard.
SINK_PACKAGES=(pulseaudio pulseaudio-utils pipewire pipewire-bin pipewire-pulse wireplumber dbus)
# lintian, desktop-file-utils and appstream: the package test's checkers.
TEST_PACKAGES=(libvterm-dev libgtest-dev googletest dpkg-dev man-db groff-base file lintian
  desktop-file-utils appstream)
WEB_PACKAGES=(cmake emscripten nodejs node-acorn python3)
# node-ws: the WebDriver BiDi client that drives firefox-esr.
WEB_TEST_PACKAGES=(chromium firefox-esr pulseaudio pulseaudio-utils node-ws)
# The Windows console edition, cross-built with mingw-w64's -posix compilers
# (./scripts/windows) and tested under wine (the CI windows stage).
WINDOWS_PACKAGES=(cmake g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
WINDOWS_TEST_PACKAGES=(wine wine64 tmux pulseaudio pulseaudio-utils python3)

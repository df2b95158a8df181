# Installs what a fresh Debian machine lacks, as root or through sudo.
# Sourced by the other scripts with the list of packages to install.
install_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
}
RUNTIME_PACKAGES=(build-essential cmake pkg-config libsdl2-dev libpulse-dev libncurses-dev)
TEST_PACKAGES=(libvterm-dev libgtest-dev googletest dpkg-dev man-db groff-base file)
WEB_PACKAGES=(cmake emscripten nodejs node-acorn python3)
WEB_TEST_PACKAGES=(chromium firefox-esr pulseaudio pulseaudio-utils)

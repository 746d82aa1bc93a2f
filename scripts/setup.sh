#!/usr/bin/env bash
# Installs everything Plumo needs to build, run and test on Debian 12.
# Idempotent: when every package is present it only checks, brings the input rule
# up to date and exits.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ pkg-config clang clang-format libclang-rt-14-dev
  # Qt 6
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-qpa-plugins libqt6svg6
  # libraries
  libpulse-dev libsoxr-dev libdnnl-dev libcurl4-openssl-dev
  libx11-dev libxi-dev libxtst-dev libxext-dev libxkbcommon-dev libicu-dev
  libevdev-dev libudev-dev libwayland-dev libwayland-bin qt6-wayland
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils xvfb xauth x11-utils x11-xkb-utils xdotool stalonetray
  espeak-ng sox fonts-dejavu-core
  # Wayland test beds: compositors, clipboard tools, Mutter's remote-desktop test driver
  sway wl-clipboard wtype mutter xwayland weston dbus python3-dbus
  # screenshots of a wlroots compositor's screen (Sway's screencopy)
  grim
  # KDE's and GNOME's own compositors, wayland-info (is a compositor up?), and the
  # accessibility bus through which the end-to-end tests press Plumo's buttons
  kwin-wayland gnome-shell wayland-utils at-spi2-core gir1.2-atspi-2.0 python3-gi
  # terminals (and a GTK field) that the paste's end-to-end tests dictate into
  xterm konsole foot zenity
  # packaging and its checks
  dpkg-dev fakeroot file lintian appstream desktop-file-utils libglib2.0-bin
)
# Not in Debian 12 (or too old there): yyjson, and wayland-protocols with ext-data-control.
from_trixie=(libyyjson-dev wayland-protocols)

missing=()
for p in "${packages[@]}" "${from_trixie[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian 12's own wayland-protocols lacks ext-data-control.
[ -f /usr/share/wayland-protocols/staging/ext-data-control/ext-data-control-v1.xml ] || missing+=(wayland-protocols)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# Plumo's udev rule: read access to keyboards and /dev/uinput for the user at the
# machine (never the input group). Installed on every run, so that it stays current.
$SUDO bash "$(dirname "${BASH_SOURCE[0]}")/install-input-rule.sh"

[ ${#missing[@]} -eq 0 ] && exit 0

# Take those, and only those, from Debian 13.
if ! grep -qs wayland-protocols /etc/apt/preferences.d/plumo-trixie; then
  $SUDO tee /etc/apt/sources.list.d/plumo-trixie.sources >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $SUDO tee /etc/apt/preferences.d/plumo-trixie >/dev/null <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 1

Package: libyyjson-dev libyyjson0 libyyjson0t64 wayland-protocols
Pin: release n=trixie
Pin-Priority: 500
PIN
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}" "${from_trixie[@]}"

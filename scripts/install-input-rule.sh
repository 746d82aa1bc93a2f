#!/usr/bin/env bash
# Installs Plumo's input rule (resources/70-plumo-input.rules) into udev's rules
# folder, so that the user at the machine may read keyboards and write /dev/uinput:
# push to talk and the paste on Wayland need both. Where udev runs, it reloads its
# rules and applies them to the input devices and uinput at once; where it does not
# (a container), the rule waits for it. Prints one line when it installs or updates
# the rule, nothing when the installed rule is already the same. Run as root.
#
# PLUMO_UDEV_RULES_DIR and PLUMO_UDEV_CONTROL name the rules folder and udev's
# control socket elsewhere, for tests.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rule="$here/../resources/70-plumo-input.rules"
rules_dir="${PLUMO_UDEV_RULES_DIR:-/etc/udev/rules.d}"
control="${PLUMO_UDEV_CONTROL:-/run/udev/control}"
target="$rules_dir/70-plumo-input.rules"

if cmp -s "$rule" "$target"; then
  exit 0
fi
install -D -m 0644 "$rule" "$target"

why="so that push to talk sees the key in every window and the paste can type on Wayland (log out and in again)"
if [ -S "$control" ] && command -v udevadm >/dev/null 2>&1; then
  udevadm control --reload
  udevadm trigger --action=change --subsystem-match=input
  udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput
  echo "Installed $target: lets the user at this machine read keyboards and type through /dev/uinput, $why."
else
  echo "Installed $target: lets the user at this machine read keyboards and type through /dev/uinput, $why; udev is not running here, so it applies from udev's next start."
fi

#!/usr/bin/env python3
"""Test driver: the whole screen of a private compositor through its own screenshot
D-Bus interface, on the session bus named by DBUS_SESSION_BUS_ADDRESS.

  compositor_screenshot.py kwin OUT    KWin's org.kde.KWin.ScreenShot2 (the compositor
                                       runs with KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1);
                                       writes the raw pixels to OUT and prints
                                       "raw <width> <height> <stride> <QImage format>"
  compositor_screenshot.py gnome OUT   GNOME Shell's org.gnome.Shell.Screenshot, which
                                       answers only a caller owning a screenshot tool's
                                       name (org.gnome.Screenshot); writes a PNG to OUT
                                       and prints "png"
"""

import os
import sys
import threading

import dbus


def kwin(out):
    bus = dbus.SessionBus()
    shots = dbus.Interface(bus.get_object("org.kde.KWin", "/org/kde/KWin/ScreenShot2"), "org.kde.KWin.ScreenShot2")
    read_end, write_end = os.pipe()
    data = bytearray()

    def drain():
        while True:
            chunk = os.read(read_end, 1 << 16)
            if not chunk:
                break
            data.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        info = shots.CaptureActiveScreen({"native-resolution": True}, dbus.types.UnixFd(write_end), timeout=20)
    finally:
        os.close(write_end)
    reader.join(20)
    with open(out, "wb") as f:
        f.write(data)
    print(f"raw {int(info['width'])} {int(info['height'])} {int(info['stride'])} {int(info['format'])}")
    return 0


def gnome(out):
    bus = dbus.SessionBus()
    bus.request_name("org.gnome.Screenshot")
    shots = dbus.Interface(bus.get_object("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot"),
                           "org.gnome.Shell.Screenshot")
    ok, _ = shots.Screenshot(False, False, out, timeout=20)
    if not ok:
        return 1
    print("png")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "kwin":
        return kwin(argv[2])
    if len(argv) == 3 and argv[1] == "gnome":
        return gnome(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

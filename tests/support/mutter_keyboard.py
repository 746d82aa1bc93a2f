#!/usr/bin/env python3
"""Test driver for a headless Mutter: gives its seat a keyboard through Mutter's own
org.gnome.Mutter.RemoteDesktop D-Bus interface, as a remote-desktop client would.

Waits for the interface, creates and starts a session, taps Shift once, prints
"ready" and keeps the session (which ends with this D-Bus connection) until it is
ended by a signal.
"""

import signal
import sys
import time

import dbus

BUS_NAME = "org.gnome.Mutter.RemoteDesktop"
LEFT_SHIFT = 42


def main():
    bus = dbus.SessionBus()
    deadline = time.monotonic() + 30
    while not bus.name_has_owner(BUS_NAME):
        if time.monotonic() > deadline:
            print("no remote-desktop interface", flush=True)
            return 1
        time.sleep(0.05)
    remote = bus.get_object(BUS_NAME, "/org/gnome/Mutter/RemoteDesktop")
    path = dbus.Interface(remote, "org.gnome.Mutter.RemoteDesktop").CreateSession()
    session = dbus.Interface(bus.get_object(BUS_NAME, path), "org.gnome.Mutter.RemoteDesktop.Session")
    session.Start()

    def tap(code):
        session.NotifyKeyboardKeycode(dbus.UInt32(code), True)
        session.NotifyKeyboardKeycode(dbus.UInt32(code), False)

    tap(LEFT_SHIFT)
    print("ready", flush=True)
    signal.pause()
    return 0


if __name__ == "__main__":
    sys.exit(main())

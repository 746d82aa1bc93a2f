#!/usr/bin/env python3
"""Test driver for a headless Mutter: gives its seat a keyboard through Mutter's own
org.gnome.Mutter.RemoteDesktop D-Bus interface, as a remote-desktop client would.

Waits for the interface, creates and starts a session, taps Shift once, prints
"ready" and keeps the session (which ends with this D-Bus connection) until it is
ended by a signal.

With --leave-overview (GNOME Shell), it first waits for the overview GNOME Shell
opens at start and closes it, as a user leaving it would.
"""

import signal
import sys
import time

import dbus

BUS_NAME = "org.gnome.Mutter.RemoteDesktop"
SHELL_NAME = "org.gnome.Shell"
LEFT_SHIFT = 42


def leave_overview(bus):
    deadline = time.monotonic() + 30
    while not bus.name_has_owner(SHELL_NAME):
        if time.monotonic() > deadline:
            print("no shell on the bus", flush=True)
            return False
        time.sleep(0.05)
    shell = dbus.Interface(bus.get_object(SHELL_NAME, "/org/gnome/Shell"), "org.freedesktop.DBus.Properties")

    def active():
        return bool(shell.Get(SHELL_NAME, "OverviewActive"))

    # It opens once the start-up animation has run, within a second or two; a
    # loaded machine may take far longer.
    deadline = time.monotonic() + 30
    while not active():
        if time.monotonic() > deadline:
            print("the overview never opened", flush=True)
            break
        time.sleep(0.05)
    deadline = time.monotonic() + 10
    while active():
        if time.monotonic() > deadline:
            return False
        shell.Set(SHELL_NAME, "OverviewActive", dbus.Boolean(False))
        time.sleep(0.1)
    return True


def main():
    bus = dbus.SessionBus()
    deadline = time.monotonic() + 30
    while not bus.name_has_owner(BUS_NAME):
        if time.monotonic() > deadline:
            print("no remote-desktop interface", flush=True)
            return 1
        time.sleep(0.05)
    remote = dbus.Interface(bus.get_object(BUS_NAME, "/org/gnome/Mutter/RemoteDesktop"),
                            "org.gnome.Mutter.RemoteDesktop")
    # A compositor still busy starting up (GNOME Shell on a loaded machine, where three
    # requests of 20 s have gone unanswered) may leave requests unanswered: asked again
    # until 90 s have passed, so that the last answer comes within the 120 s that the
    # GNOME Shell test bed waits for "ready".
    deadline = time.monotonic() + 90
    while True:
        try:
            path = remote.CreateSession(timeout=20)
            break
        except dbus.exceptions.DBusException as error:
            print(f"no remote-desktop session yet: {error.get_dbus_name()}", flush=True)
            if time.monotonic() > deadline:
                return 1
    session = dbus.Interface(bus.get_object(BUS_NAME, path), "org.gnome.Mutter.RemoteDesktop.Session")
    session.Start(timeout=30)

    def tap(code):
        session.NotifyKeyboardKeycode(dbus.UInt32(code), True)
        session.NotifyKeyboardKeycode(dbus.UInt32(code), False)

    tap(LEFT_SHIFT)
    if "--leave-overview" in sys.argv[1:] and not leave_overview(bus):
        print("the overview stayed open", flush=True)
        return 1
    print("ready", flush=True)
    signal.pause()
    return 0


if __name__ == "__main__":
    sys.exit(main())

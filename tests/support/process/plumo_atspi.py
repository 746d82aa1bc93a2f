#!/usr/bin/env python3
"""Test driver that works Plumo's windows through the accessibility bus (AT-SPI), as
assistive technology does: it presses buttons without moving the keyboard focus and
reads the texts on screen, on any Qt platform.

  plumo_atspi.py texts          every window of Plumo with its texts, one per line:
                                "window:<title>|<role>" then "  <role>:<name>", the
                                role followed by " (off)" for a disabled button
  plumo_atspi.py press NAME     presses the first push button named NAME;
                                exit status 1 when there is none

Plumo must run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the same session bus.
"""

import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# A window's tree is small; this keeps a broken tree from running forever.
MAX_NODES = 5000


def plumo_applications():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and "plumo" in (app.get_name() or "").lower():
            yield app


def walk(node, depth=0, seen=None):
    seen = seen if seen is not None else [0]
    if node is None or seen[0] > MAX_NODES:
        return
    seen[0] += 1
    yield node, depth
    try:
        count = node.get_child_count()
    except Exception:  # a widget that went away meanwhile
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(child, depth + 1, seen)


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def texts():
    for app in plumo_applications():
        for i in range(app.get_child_count()):
            window = app.get_child_at_index(i)
            if window is None or not showing(window):
                continue
            print(f"window:{window.get_name()}|{window.get_role_name()}")
            for node, depth in walk(window):
                if depth == 0 or not showing(node):
                    continue
                name = node.get_name() or ""
                if name:
                    # A button that cannot be pressed now says so.
                    off = ""
                    if node.get_role() == Atspi.Role.PUSH_BUTTON and not node.get_state_set().contains(
                        Atspi.StateType.SENSITIVE
                    ):
                        off = " (off)"
                    print(f"  {node.get_role_name()}{off}:{name}")
    return 0


def press(name):
    for app in plumo_applications():
        for node, _ in walk(app):
            if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name and showing(node):
                try:
                    node.do_action(0)
                except gi.repository.GLib.GError:
                    # The press closed the button's window before the answer came.
                    pass
                return 0
    return 1


def main(argv):
    if len(argv) == 2 and argv[1] == "texts":
        return texts()
    if len(argv) == 3 and argv[1] == "press":
        return press(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#pragma once

#include <functional>

namespace plumo {

// What kind of graphical session Plumo runs in, read from the environment once at
// start. It decides which backends watch the keys, hold the clipboard and type the
// paste: the X server's on X11, the kernel's keyboards and the compositor's
// protocols on Wayland.
struct DesktopSession {
    // WAYLAND_DISPLAY is set, or XDG_SESSION_TYPE says "wayland".
    bool wayland = false;
    // DISPLAY is set: an X server (on Wayland, XWayland) takes Plumo's windows.
    bool xDisplay = false;

    // The environment variable's value, or nullptr when it is unset.
    using Environment = std::function<const char*(const char*)>;
    static DesktopSession detect(const Environment& environment);
    static DesktopSession detect();
};

}  // namespace plumo

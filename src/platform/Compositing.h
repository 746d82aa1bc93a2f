#pragma once

#include <QStringView>

namespace plumo {

// Whether a compositing manager draws the desktop right now, so that translucent
// pixels of a window blend with what lies beneath it. On X11 it is the owner of
// the _NET_WM_CM_Sn selection; off X11 (the offscreen platform of tests) false.
// Main thread, with the application object alive.
bool compositingManagerRunning();

// Whether a whole window can be made translucent on the running Qt platform. The
// Wayland platforms have no such request, and neither have the offscreen and
// minimal ones (tests, headless runs); Qt warns at every change there, so fades
// leave the window's opacity alone on them.
bool windowOpacitySupported();
bool windowOpacitySupported(QStringView platformName);

}  // namespace plumo

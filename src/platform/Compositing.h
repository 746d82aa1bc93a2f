#pragma once

namespace plumo {

// Whether a compositing manager draws the desktop right now, so that translucent
// pixels of a window blend with what lies beneath it. On X11 it is the owner of
// the _NET_WM_CM_Sn selection; off X11 (the offscreen platform of tests) false.
// Main thread, with the application object alive.
bool compositingManagerRunning();

}  // namespace plumo

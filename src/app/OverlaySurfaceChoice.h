#pragma once

#include "platform/DesktopSession.h"
#include "platform/OverlaySurface.h"

#include <memory>
#include <string_view>

namespace plumo {

class WaylandConnection;

// Where the recording overlay shows. Where Plumo's windows run through X (X11, or
// XWayland) the overlay is a window the window manager leaves alone: none here. On
// a native Wayland session, a layer-shell surface on Plumo's own `connection` where
// the compositor offers the layer shell; without it, a surface that shows nothing,
// since the compositor would give an overlay window the keyboard focus and the
// dictated text would miss its application. The choice is logged once on Wayland.
std::unique_ptr<OverlaySurface> chooseOverlaySurface(const DesktopSession& session,
                                                     std::string_view qtPlatform,
                                                     std::shared_ptr<WaylandConnection> connection);

}  // namespace plumo

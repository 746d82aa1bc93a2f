#include "app/OverlaySurfaceChoice.h"

#include "platform/Log.h"
#include "platform/wayland/LayerShellOverlaySurface.h"
#include "platform/wayland/WaylandConnection.h"

namespace plumo {

std::unique_ptr<OverlaySurface> chooseOverlaySurface(const DesktopSession& session,
                                                     std::string_view qtPlatform,
                                                     std::shared_ptr<WaylandConnection> connection) {
    if (!session.wayland || !qtPlatform.starts_with("wayland"))
        return nullptr;
    if (auto surface = LayerShellOverlaySurface::create(std::move(connection))) {
        systemLog("[Plumo] Recording overlay on Wayland: a layer-shell surface at the bottom of the screen.");
        return surface;
    }
    systemLog(
        "[Plumo] Recording overlay on Wayland: the compositor offers no layer shell, so the overlay is a "
        "window that asks for no focus, placed by the compositor.");
    return nullptr;
}

}  // namespace plumo

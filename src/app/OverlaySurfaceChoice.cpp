#include "app/OverlaySurfaceChoice.h"

#include "platform/Log.h"
#include "platform/wayland/LayerShellOverlaySurface.h"
#include "platform/wayland/WaylandConnection.h"

namespace plumo {

namespace {

// Shows nothing. Where a compositor can only give the overlay an ordinary window, it
// gives that window the keyboard focus (Qt 6.4 cannot ask it not to), and the
// text, the paste included, would go to the overlay instead of the application.
class NoOverlaySurface final : public OverlaySurface {
  public:
    void show(const QImage&, int) override {}
    void hide() override {}
};

}  // namespace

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
        "[Plumo] Recording overlay on Wayland: the compositor offers no layer shell, so no overlay is shown "
        "(a window would take the keyboard focus from the application the text is for).");
    return std::make_unique<NoOverlaySurface>();
}

}  // namespace plumo

#pragma once

#include "support/compositors/DbusSessionCompositor.h"

#include <QImage>

namespace plumo::test {

// A private KWin 5.27 (KDE Plasma's compositor): the virtual backend with one output
// of 1600 x 1000, no lock screen and no XWayland, inside a D-Bus session of its own,
// with its own runtime folder. It offers wlr data-control and the layer shell, no
// virtual keyboard. The installed binary carries a file capability
// (cap_sys_resource) that a container's bounding set may lack, so a plain copy of
// it, which carries none, is started. Under root it runs as "nobody"; root's clients
// can still connect. Ready once `wayland-info` gets an answer. While it lives,
// WAYLAND_DISPLAY names its socket for this process and its children.
class KWinServer : public DbusSessionCompositor {
  public:
    static constexpr int width = 1600;
    static constexpr int height = 1000;

    KWinServer();

    // The screen as KWin draws it, through its screenshot D-Bus interface; a null
    // image when that fails.
    QImage screenshot() const;
};

}  // namespace plumo::test

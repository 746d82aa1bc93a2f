#pragma once

#include "support/compositors/DbusSessionCompositor.h"

#include <QImage>

#include <string>

namespace plumo::test {

// A private GNOME Shell 43: headless, one virtual monitor of 1600 x 1000, with
// XWayland, inside a D-Bus session of its own. GNOME Shell gives up at start when it
// cannot reach login1 on the system bus, which a container lacks, so a private
// dbus-daemon stands in for the system bus. A test driver (mutter_keyboard.py) gives
// the seat a keyboard through Mutter's remote-desktop interface and leaves the
// overview GNOME Shell starts in. No data-control, no layer shell, no tray. Under
// root it runs as "nobody"; root's clients can still connect. While it lives,
// WAYLAND_DISPLAY names its socket for this process and its children.
class GnomeShellServer : public DbusSessionCompositor {
  public:
    static constexpr int width = 1600;
    static constexpr int height = 1000;

    // ok(): started, with XWayland, a keyboard on the seat and the overview closed.
    GnomeShellServer();

    // XWayland's display (":0") and the authority file its clients need.
    const std::string& xDisplay() const { return xDisplay_; }
    const std::string& xAuthority() const { return xAuthority_; }
    // The screen as GNOME Shell draws it, through its screenshot D-Bus interface; a
    // null image when that fails.
    QImage screenshot() const;

  private:
    std::string xDisplay_;
    std::string xAuthority_;
};

}  // namespace plumo::test

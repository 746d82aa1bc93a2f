#pragma once

#include "support/TempDir.h"
#include "support/compositors/CompositorSetup.h"
#include "support/process/Process.h"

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
class GnomeShellServer {
  public:
    static constexpr int width = 1600;
    static constexpr int height = 1000;

    GnomeShellServer();
    ~GnomeShellServer();
    GnomeShellServer(const GnomeShellServer&) = delete;
    GnomeShellServer& operator=(const GnomeShellServer&) = delete;

    // Started, with XWayland, a keyboard on the seat and the overview closed.
    bool ok() const { return ok_; }
    const std::string& socket() const { return socket_; }
    // XWayland's display (":0") and the authority file its clients need.
    const std::string& xDisplay() const { return xDisplay_; }
    const std::string& xAuthority() const { return xAuthority_; }
    std::string clientRuntimeDir() const { return (dir_ / "client-runtime").string(); }
    std::string log() const;
    // The screen as GNOME Shell draws it, through its screenshot D-Bus interface; a
    // null image when that fails.
    QImage screenshot() const;

  private:
    TempDir dir_;
    CompositorSetup setup_{dir_, clientRuntimeDir()};
    Process process_;
    std::string socket_;
    std::string bus_;
    std::string xDisplay_;
    std::string xAuthority_;
    bool ok_ = false;
};

}  // namespace plumo::test

#pragma once

#include "support/TempDir.h"
#include "support/compositors/CompositorSetup.h"
#include "support/process/Process.h"

#include <string>

namespace plumo::test {

// A private GNOME compositor (Mutter, headless, one virtual monitor) inside a D-Bus
// session of its own, with XWayland. Mutter offers no data-control and no
// virtual-keyboard protocol, and its seat has no keyboard: a test driver
// (mutter_keyboard.py) gives it one through Mutter's remote-desktop D-Bus interface
// and holds it while the compositor lives. Under root it runs as "nobody"; root's
// clients can still connect. While it lives, WAYLAND_DISPLAY names its socket for
// this process and its children.
class MutterServer {
  public:
    MutterServer();
    ~MutterServer();
    MutterServer(const MutterServer&) = delete;
    MutterServer& operator=(const MutterServer&) = delete;

    // Started, with XWayland and a keyboard on the seat.
    bool ok() const { return ok_; }
    const std::string& socket() const { return socket_; }
    // XWayland's display (":0") and the authority file its clients need.
    const std::string& xDisplay() const { return xDisplay_; }
    const std::string& xAuthority() const { return xAuthority_; }
    std::string clientRuntimeDir() const { return (dir_ / "client-runtime").string(); }
    std::string log() const;

  private:
    TempDir dir_;
    CompositorSetup setup_{dir_, clientRuntimeDir()};
    Process process_;
    std::string socket_;
    std::string xDisplay_;
    std::string xAuthority_;
    bool ok_ = false;
};

}  // namespace plumo::test

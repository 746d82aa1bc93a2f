#pragma once

#include "support/TempDir.h"
#include "support/compositors/CompositorSetup.h"
#include "support/process/Process.h"

#include <QImage>

#include <string>

namespace plumo::test {

// A private KWin 5.27 (KDE Plasma's compositor): the virtual backend with one output
// of 1600 x 1000, no lock screen and no XWayland, inside a D-Bus session of its own,
// with its own runtime folder. It offers wlr data-control and the layer shell, no
// virtual keyboard. The installed binary carries a file capability
// (cap_sys_resource) that a container's bounding set may lack, so a plain copy of
// it, which carries none, is started. Under root it runs as "nobody"; root's clients
// can still connect. Ready once `wayland-info` gets an answer. While it lives,
// WAYLAND_DISPLAY names its socket for this process and its children.
class KWinServer {
  public:
    static constexpr int width = 1600;
    static constexpr int height = 1000;

    KWinServer();
    ~KWinServer();
    KWinServer(const KWinServer&) = delete;
    KWinServer& operator=(const KWinServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& socket() const { return socket_; }
    std::string clientRuntimeDir() const { return (dir_ / "client-runtime").string(); }
    std::string log() const;
    // The screen as KWin draws it, through its screenshot D-Bus interface; a null
    // image when that fails.
    QImage screenshot() const;

  private:
    TempDir dir_;
    CompositorSetup setup_{dir_, clientRuntimeDir()};
    Process process_;
    std::string socket_;
    std::string bus_;
    bool ok_ = false;
};

// Runs `argv` as the compositor's user of `setup` on the session bus `bus`, for the
// test drivers that talk to a compositor over D-Bus; returns the exit status.
int runOnCompositorBus(const CompositorSetup& setup, const std::string& bus, std::vector<std::string> argv,
                       std::string* output = nullptr);
// A folder inside `dir` that the compositor's user may write (its drivers' output).
std::filesystem::path compositorWritableFolder(const TempDir& dir, const std::string& name);
// A copy of `file` in `dir` that the compositor's user can read wherever the sources are.
std::filesystem::path compositorReadableCopy(const TempDir& dir, const std::filesystem::path& file);
// The session bus address a compositor's start script printed as "bus=<address>".
std::string busAddressFromLog(const std::string& log);
// Whether `socket` answers as a Wayland compositor (`wayland-info` exits 0).
bool waylandAnswers(const std::string& socket);

}  // namespace plumo::test

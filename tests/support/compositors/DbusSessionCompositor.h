#pragma once

#include "support/TempDir.h"
#include "support/compositors/CompositorSetup.h"
#include "support/process/Process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace plumo::test {

// What the compositors that run inside a D-Bus session of their own share
// (KWinServer, GnomeShellServer): a shell script started under dbus-run-session as
// the compositor's user, with only PATH, HOME (a folder of its own),
// XDG_RUNTIME_DIR and the variables given; the session bus's address, which the
// test drivers use, read from the log; readiness awaited; the whole process group
// ended with the object.
class DbusSessionCompositor {
  public:
    DbusSessionCompositor(const DbusSessionCompositor&) = delete;
    DbusSessionCompositor& operator=(const DbusSessionCompositor&) = delete;

    bool ok() const { return ok_; }
    const std::string& socket() const { return socket_; }
    std::string clientRuntimeDir() const { return (dir_ / "client-runtime").string(); }
    std::string log() const;

  protected:
    // `logName`: the script's output, a file in the compositor's folder.
    explicit DbusSessionCompositor(std::string logName);
    // SIGTERM to the group: the compositor, its D-Bus session and what the script started.
    ~DbusSessionCompositor();

    // Starts `script` with the extra `environment` ("NAME=value").
    void start(const std::string& script, const std::vector<std::string>& environment = {});
    // Waits up to `timeout` until the session bus is known, `ready` holds for the log
    // so far and the Wayland socket `name` in the compositor's runtime folder
    // answers; gives up when the script ends. Then ok() holds and WAYLAND_DISPLAY
    // names the socket for this process and its children.
    void awaitStart(const std::string& name, const std::function<bool(const std::string& log)>& ready,
                    std::chrono::seconds timeout);
    // Runs the screenshot driver (compositor_screenshot.py) on the compositor's bus
    // with `kind` and the file it writes; returns its exit status.
    int runScreenshotDriver(const std::string& kind, const std::filesystem::path& out,
                            std::string* output = nullptr) const;
    // A folder in the compositor's folder that the compositor's user may write.
    std::filesystem::path writableFolder(const std::string& name) const;
    // A copy of `file` in the compositor's folder that the compositor's user can read
    // wherever the sources are.
    std::filesystem::path readableCopy(const std::filesystem::path& file) const;

    TempDir dir_;
    CompositorSetup setup_{dir_, clientRuntimeDir()};

  private:
    std::string logName_;
    Process process_;
    std::string socket_;
    std::string bus_;
    bool ok_ = false;
};

}  // namespace plumo::test

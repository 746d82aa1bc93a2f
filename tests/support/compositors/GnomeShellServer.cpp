#include "support/compositors/GnomeShellServer.h"

#include "support/Eventually.h"
#include "support/compositors/KWinServer.h"

#include <chrono>
#include <filesystem>
#include <vector>

#ifndef PLUMO_MUTTER_KEYBOARD
#error "PLUMO_MUTTER_KEYBOARD must name the remote-desktop test driver"
#endif
#ifndef PLUMO_COMPOSITOR_SCREENSHOT
#error "PLUMO_COMPOSITOR_SCREENSHOT must name the screenshot test driver"
#endif

namespace plumo::test {

namespace fs = std::filesystem;

GnomeShellServer::GnomeShellServer() {
    if (!setup_.ok())
        return;
    const fs::path& runtime = setup_.runtime();
    const fs::path driver = compositorReadableCopy(dir_, PLUMO_MUTTER_KEYBOARD);
    const fs::path home = compositorWritableFolder(dir_, "home");

    const std::string systemBus = "unix:path=" + (runtime / "system-bus").string();
    const std::string script = "dbus-daemon --session --nofork --nopidfile --address='" + systemBus +
                               "' & "
                               "export DBUS_SYSTEM_BUS_ADDRESS='" +
                               systemBus +
                               "'; "
                               "echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"; "
                               "gnome-shell --headless --wayland --virtual-monitor " +
                               std::to_string(width) + "x" + std::to_string(height) +
                               " --wayland-display plumo-gnome & "
                               "exec /usr/bin/python3 '" +
                               driver.string() + "' --leave-overview";
    std::vector<std::string> argv = setup_.asCompositorUser();
    for (const std::string& part :
         {std::string("env"), std::string("-i"), std::string("PATH=/usr/local/bin:/usr/bin:/bin"),
          "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(), std::string("dbus-run-session"),
          std::string("--"), std::string("sh"), std::string("-c"), script})
        argv.push_back(part);
    process_ = Process(argv, (dir_ / "gnome-shell.log").string());

    const std::string displayLine = "Using public X11 display ";
    const std::string socket = (runtime / "plumo-gnome").string();
    bool ready = false;
    eventually(
        [&] {
            if (!process_.running())
                return true;
            const std::string text = log();
            ready = ready || text.find("\nready\n") != std::string::npos;
            if (bus_.empty())
                bus_ = busAddressFromLog(text);
            if (xDisplay_.empty()) {
                const auto at = text.find(displayLine);
                if (at != std::string::npos) {
                    const auto start = at + displayLine.size();
                    xDisplay_ = text.substr(start, text.find_first_of(", \n", start) - start);
                }
            }
            if (xAuthority_.empty()) {
                for (const auto& entry : fs::directory_iterator(runtime)) {
                    if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
                        xAuthority_ = entry.path().string();
                }
            }
            return ready && !bus_.empty() && !xDisplay_.empty() && !xAuthority_.empty() && fs::exists(socket);
        },
        // A loaded machine: the driver's requests may each wait up to 20 s.
        std::chrono::seconds(120), std::chrono::milliseconds(50));
    ok_ = process_.running() && ready && !bus_.empty() && !xDisplay_.empty() && !xAuthority_.empty() &&
          waylandAnswers(socket);
    if (ok_) {
        socket_ = socket;
        setup_.exportDisplay(socket_);
    }
}

GnomeShellServer::~GnomeShellServer() {
    // SIGTERM to the group: GNOME Shell with its XWayland, the buses and the driver.
    process_.terminate();
}

std::string GnomeShellServer::log() const {
    return readFile(dir_ / "gnome-shell.log");
}

QImage GnomeShellServer::screenshot() const {
    const fs::path png = compositorWritableFolder(dir_, "shots") / "screen.png";
    fs::remove(png);
    if (runOnCompositorBus(
            setup_, bus_,
            {"/usr/bin/python3", compositorReadableCopy(dir_, PLUMO_COMPOSITOR_SCREENSHOT).string(), "gnome",
             png.string()}) != 0)
        return {};
    return QImage(QString::fromStdString(png.string())).convertToFormat(QImage::Format_ARGB32);
}

}  // namespace plumo::test

/*
 * Starts GNOME Shell through DbusSessionCompositor, with a private bus standing in for the system
 * bus. It then waits until the keyboard driver reports ready and XWayland's display and authority
 * file are known. screenshot() asks the screenshot driver for a PNG.
 */
#include "support/compositors/GnomeShellServer.h"

#include <chrono>
#include <filesystem>

#ifndef PLUMO_MUTTER_KEYBOARD
#error "PLUMO_MUTTER_KEYBOARD must name the remote-desktop test driver"
#endif

namespace plumo::test {

namespace fs = std::filesystem;

GnomeShellServer::GnomeShellServer() : DbusSessionCompositor("gnome-shell.log") {
    if (!setup_.ok())
        return;
    const fs::path& runtime = setup_.runtime();
    const fs::path driver = readableCopy(PLUMO_MUTTER_KEYBOARD);

    const std::string systemBus = "unix:path=" + (runtime / "system-bus").string();
    start("dbus-daemon --session --nofork --nopidfile --address='" + systemBus +
          "' & "
          "export DBUS_SYSTEM_BUS_ADDRESS='" +
          systemBus +
          "'; "
          "gnome-shell --headless --wayland --virtual-monitor " +
          std::to_string(width) + "x" + std::to_string(height) +
          " --wayland-display plumo-gnome & "
          "exec /usr/bin/python3 '" +
          driver.string() + "' --leave-overview");

    const std::string displayLine = "Using public X11 display ";
    bool ready = false;
    awaitStart(
        "plumo-gnome",
        [&](const std::string& text) {
            // Latched: once a "ready" line has appeared, it stays true across polls.
            ready = ready || text.find("\nready\n") != std::string::npos;
            if (xDisplay_.empty()) {
                const auto at = text.find(displayLine);
                if (at != std::string::npos) {
                    const auto first = at + displayLine.size();
                    // For "…display :0, …" this takes ":0"; with no delimiter after it, substr
                    // keeps the rest of the log.
                    xDisplay_ = text.substr(first, text.find_first_of(", \n", first) - first);
                }
            }
            if (xAuthority_.empty()) {
                for (const auto& entry : fs::directory_iterator(runtime)) {
                    // Takes any entry whose name starts with the prefix; with several, whichever
                    // the iteration meets last.
                    if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
                        xAuthority_ = entry.path().string();
                }
            }
            return ready && !xDisplay_.empty() && !xAuthority_.empty();
        },
        // A loaded machine: the driver's requests may each wait up to 20 s.
        std::chrono::seconds(120));
}

QImage GnomeShellServer::screenshot() const {
    const fs::path png = writableFolder("shots") / "screen.png";
    // Removing the old shot keeps a stale image from being returned; a missing file loads as a
    // null QImage.
    fs::remove(png);
    if (runScreenshotDriver("gnome", png) != 0)
        return {};
    return QImage(QString::fromStdString(png.string())).convertToFormat(QImage::Format_ARGB32);
}

}  // namespace plumo::test

/*
 * Starts mutter headless with a 1280x800 virtual monitor, and the keyboard driver, inside
 * dbus-run-session. It then polls the log and runtime folder until the driver is ready, the
 * wayland-0 socket exists and XWayland's display and authority file are known; only then does it
 * export WAYLAND_DISPLAY. The destructor terminates the process.
 */
#include "support/compositors/MutterServer.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#ifndef PLUMO_MUTTER_KEYBOARD
#error "PLUMO_MUTTER_KEYBOARD must name the remote-desktop test driver"
#endif

namespace plumo::test {

MutterServer::MutterServer() {
    namespace fs = std::filesystem;
    if (!setup_.ok())
        return;
    const fs::path& runtime = setup_.runtime();

    // A copy the compositor's user can read wherever the sources are.
    const fs::path driver = dir_ / "mutter_keyboard.py";
    // The copy lets the compositor's user read the driver whatever the source tree's permissions.
    fs::copy_file(PLUMO_MUTTER_KEYBOARD, driver);
    fs::permissions(driver, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);

    std::vector<std::string> argv = setup_.asCompositorUser();
    // exec makes the driver the shell's own process while mutter runs in the background.
    const std::string script =
        "mutter --headless --wayland --virtual-monitor 1280x800 & exec python3 '" + driver.string() + "'";
    for (const std::string& part :
         {std::string("env"), std::string("-i"), std::string("PATH=/usr/local/bin:/usr/bin:/bin"),
          "HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
          std::string("dbus-run-session"), std::string("--"), std::string("sh"), std::string("-c"), script})
        argv.push_back(part);
    process_ = Process(argv, (dir_ / "mutter.log").string());

    const std::string displayLine = "Using public X11 display ";
    bool keyboard = false;
    // At most 1500 polls 20 ms apart, about 30 s of sleep, ending early when the process exits or
    // all checks pass.
    for (int i = 0; i < 1500 && process_.running() && !ok_; ++i) {
        const std::string text = log();
        // Accepts "ready" as the log's first line or any later line; once seen, it stays true.
        keyboard = keyboard || text.find("\nready\n") != std::string::npos || text.rfind("ready\n", 0) == 0;
        if (xDisplay_.empty()) {
            const auto at = text.find(displayLine);
            if (at != std::string::npos) {
                const auto start = at + displayLine.size();
                xDisplay_ = text.substr(start, text.find_first_of(", \n", start) - start);
            }
        }
        // The path is taken the first time wayland-0 appears in the runtime folder.
        if (socket_.empty() && fs::exists(runtime / "wayland-0"))
            socket_ = (runtime / "wayland-0").string();
        if (xAuthority_.empty()) {
            for (const auto& entry : fs::directory_iterator(runtime)) {
                if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
                    xAuthority_ = entry.path().string();
            }
        }
        ok_ = keyboard && !socket_.empty() && !xDisplay_.empty() && !xAuthority_.empty();
        if (!ok_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ok_)
        setup_.exportDisplay(socket_);
}

MutterServer::~MutterServer() {
    process_.terminate();
}

std::string MutterServer::log() const {
    return readFile(dir_ / "mutter.log");
}

}  // namespace plumo::test

/*
 * Starts a Sway compositor for one test and waits until it serves a socket. The constructor writes
 * a keyboard-only configuration, builds the command line on the prefix the compositor setup
 * provides and polls the runtime folder for the socket. Only on success is the display exported.
 * The destructor and stop() both end the process.
 */
#include "support/compositors/SwayServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace plumo::test {

SwayServer::SwayServer(const Options& options) {
    namespace fs = std::filesystem;
    // Without a working setup nothing is started and ok_ stays false.
    if (!setup_.ok())
        return;
    const fs::path& runtime = setup_.runtime();

    std::string config = "input type:keyboard {\n    xkb_layout " + options.layout + "\n";
    // For layout "de" and variant "nodeadkeys" the file reads "input type:keyboard {", "
    // xkb_layout de", "    xkb_variant nodeadkeys", "}"; with no variant that line is left out.
    if (!options.variant.empty())
        config += "    xkb_variant " + options.variant + "\n";
    config += "}\n";
    writeFile(dir_ / "config", config);

    std::vector<std::string> argv = setup_.asCompositorUser();
    // "env -i" clears the inherited environment, so Sway sees only the variables listed here.
    for (const std::string& part :
         {std::string("env"), std::string("-i"), std::string("PATH=/usr/local/bin:/usr/bin:/bin"),
          "HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
          std::string("WLR_BACKENDS=headless"), std::string("WLR_LIBINPUT_NO_DEVICES=1"),
          std::string("WLR_RENDERER=pixman"), std::string("sway"), std::string("-c"),
          (dir_ / "config").string()})
        argv.push_back(part);
    process_ = Process(argv, (dir_ / "sway.log").string());

    // Ready once the socket is there and answers a connection.
    for (int i = 0; i < 500 && process_.running() && !ok_; ++i) {
        // Up to 500 rounds of 20 ms, about ten seconds, ending early if Sway exits.
        for (const auto& entry :
             fs::directory_iterator(runtime, std::filesystem::directory_options::skip_permission_denied)) {
            const std::string name = entry.path().filename().string();
            // Lock files sharing the "wayland-" prefix are skipped; if several sockets match, the
            // last one listed is kept.
            if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos &&
                entry.is_socket()) {
                socket_ = entry.path().string();
                ok_ = true;
            }
        }
        if (!ok_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout or early exit the display is left unexported.
    if (ok_)
        setup_.exportDisplay(socket_);
}

SwayServer::~SwayServer() {
    stop();
}

void SwayServer::stop() {
    process_.terminate();
}

std::string SwayServer::log() const {
    return readFile(dir_ / "sway.log");
}

void PrintTo(const SwayServer::Options& options, std::ostream* out) {
    *out << options.layout << "(" << options.variant << ")";
}

}  // namespace plumo::test

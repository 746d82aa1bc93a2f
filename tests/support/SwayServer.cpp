/*
 * Runs a headless sway compositor as a child process for Wayland tests. The constructor writes a
 * keyboard-layout configuration into the object's temporary folder and starts sway with a cleared
 * environment, under the user nobody when running as root. It then waits for the compositor's
 * socket and points WAYLAND_DISPLAY at it. The destructor stops the process and puts back the
 * WAYLAND_DISPLAY that was there before, or removes it. ok_ stays false when a setup step fails or
 * no socket appears.
 */
#include "support/SwayServer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace plumo::test {

SwayServer::SwayServer(const Options& options) {
    namespace fs = std::filesystem;
    // Saved before any early return, so the destructor can always restore the variable.
    if (const char* current = std::getenv("WAYLAND_DISPLAY")) {
        hadDisplay_ = true;
        previousDisplay_ = current;
    }
    const bool root = ::geteuid() == 0;
    // As root the compositor runs as nobody; without that account there is no user to drop to, and
    // the server stays not ok.
    const passwd* nobody = root ? ::getpwnam("nobody") : nullptr;
    if (root && !nobody)
        return;

    // The compositor's user must reach its configuration and runtime folder.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const fs::path runtime = dir_ / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // The compositor's runtime folder must belong to its own user; a failed chown leaves the
    // server not ok.
    if (root && ::chown(runtime.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        return;
    fs::create_directory(clientRuntimeDir());
    fs::permissions(clientRuntimeDir(), fs::perms::owner_all);

    std::string config = "input type:keyboard {\n    xkb_layout " + options.layout + "\n";
    if (!options.variant.empty())
        config += "    xkb_variant " + options.variant + "\n";
    config += "}\n";
    writeFile(dir_ / "config", config);

    std::vector<std::string> argv;
    // setpriv drops to nobody and nogroup before env wipes the environment and starts sway.
    if (root)
        argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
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
        // Polls up to 500 times, 20 ms apart (about ten seconds), while sway runs; a wayland-*
        // entry that is a socket and not a .lock file marks readiness.
        for (const auto& entry :
             fs::directory_iterator(runtime, std::filesystem::directory_options::skip_permission_denied)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos &&
                entry.is_socket()) {
                socket_ = entry.path().string();
                ok_ = true;
            }
        }
        if (!ok_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Later clients in this process connect to this compositor.
    if (ok_)
        ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
}

SwayServer::~SwayServer() {
    stop();
    if (hadDisplay_)
        ::setenv("WAYLAND_DISPLAY", previousDisplay_.c_str(), 1);
    else
        ::unsetenv("WAYLAND_DISPLAY");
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

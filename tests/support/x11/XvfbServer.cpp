#include "support/x11/XvfbServer.h"

#include "support/x11/X11SocketFolder.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace plumo::test {

namespace {

// The process that an X server's lock file names, or -1.
pid_t lockHolder(const std::string& lock) {
    std::ifstream file(lock);
    long pid = -1;
    return file >> pid ? static_cast<pid_t>(pid) : -1;
}

}  // namespace

XvfbServer::XvfbServer(int width, int height, const std::vector<std::string>& extraArguments) {
    if (const char* current = std::getenv("DISPLAY")) {
        hadDisplay_ = true;
        previousDisplay_ = current;
    }
    prepareX11SocketFolder();
    // Display numbers per process, so that parallel test programs never meet.
    int base = 100 + static_cast<int>(::getpid() % 400) * 10;
    for (int n = base; n < base + 10 && !ok_; ++n) {
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (std::filesystem::exists(lock))
            continue;
        display_ = ":" + std::to_string(n);
        std::vector<std::string> command{"Xvfb",
                                         display_,
                                         "-screen",
                                         "0",
                                         std::to_string(width) + "x" + std::to_string(height) + "x24",
                                         "-nolisten",
                                         "tcp",
                                         "-noreset"};
        command.insert(command.end(), extraArguments.begin(), extraArguments.end());
        process_ = Process(command, (dir_ / "xvfb.log").string());
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        for (int i = 0; i < 250 && process_.running(); ++i) {
            // Two test programs whose numbers coincide may start a server on one display at
            // once: the socket is ours only if the lock names our server (the other one exits).
            if (std::filesystem::exists(socket) && lockHolder(lock) == process_.pid()) {
                ok_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (ok_)
        ::setenv("DISPLAY", display_.c_str(), 1);
}

XvfbServer::~XvfbServer() {
    process_.terminate();
    if (hadDisplay_) {
        ::setenv("DISPLAY", previousDisplay_.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

}  // namespace plumo::test

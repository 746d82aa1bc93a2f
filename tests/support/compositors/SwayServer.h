#pragma once

#include "support/TempDir.h"
#include "support/compositors/CompositorSetup.h"
#include "support/process/Process.h"

#include <ostream>
#include <string>
#include <vector>

namespace plumo::test {

// A private Sway (wlroots) compositor for one test: the headless backend, no input
// devices, software rendering, its own runtime folder and an empty configuration
// apart from the keyboard layout. Sway refuses to run as root, so under root it runs
// as the user "nobody" (the runtime folder is handed to that user); root's clients
// can still connect. While it lives, WAYLAND_DISPLAY names its socket (an absolute
// path) for this process and its children.
class SwayServer {
  public:
    struct Options {
        // Applied to every keyboard in the configuration ("input type:keyboard").
        std::string layout = "us";
        std::string variant;
    };
    SwayServer() : SwayServer(Options{}) {}
    explicit SwayServer(const Options& options);
    ~SwayServer();
    SwayServer(const SwayServer&) = delete;
    SwayServer& operator=(const SwayServer&) = delete;

    bool ok() const { return ok_; }
    // The socket's absolute path.
    const std::string& socket() const { return socket_; }
    // A runtime folder owned by this process's user, for Wayland clients it starts.
    std::string clientRuntimeDir() const { return (dir_ / "client-runtime").string(); }
    std::string log() const;
    // Ends the compositor, as a crash or a logout would.
    void stop();

  private:
    TempDir dir_;
    CompositorSetup setup_{dir_, clientRuntimeDir()};
    Process process_;
    std::string socket_;
    bool ok_ = false;
};

// For test names and failure messages: "us(dvorak)".
void PrintTo(const SwayServer::Options& options, std::ostream* out);

}  // namespace plumo::test

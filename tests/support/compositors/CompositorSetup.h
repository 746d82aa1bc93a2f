#pragma once

#include "support/TempDir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace plumo::test {

// What a private Wayland compositor for one test needs before it starts: its
// folder `dir` opened to the compositor's user, a private runtime folder owned by
// that user, and one owned by this process's user for the test's own clients.
// Compositors refuse or misbehave as root, so under root they run as "nobody".
// Also remembers WAYLAND_DISPLAY and puts it back when this ends.
class CompositorSetup {
  public:
    CompositorSetup(const TempDir& dir, const std::filesystem::path& clientRuntimeDir);
    ~CompositorSetup();
    CompositorSetup(const CompositorSetup&) = delete;
    CompositorSetup& operator=(const CompositorSetup&) = delete;

    bool ok() const { return ok_; }
    // The compositor's XDG_RUNTIME_DIR.
    const std::filesystem::path& runtime() const { return runtime_; }
    // The start of a command that runs as the compositor's user; empty unless root.
    const std::vector<std::string>& asCompositorUser() const { return asUser_; }
    // Names `socket` in WAYLAND_DISPLAY for this process and its children.
    void exportDisplay(const std::string& socket);

  private:
    std::filesystem::path runtime_;
    std::vector<std::string> asUser_;
    std::string previousDisplay_;
    bool hadDisplay_ = false;
    bool ok_ = false;
};

}  // namespace plumo::test

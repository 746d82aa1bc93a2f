#pragma once

#include "support/Process.h"
#include "support/TempDir.h"

#include <optional>
#include <string>

namespace plumo::test {

// The Wayland-native text field (plumo_wayland_field) as a child process on the
// compositor named by WAYLAND_DISPLAY. Its reports are read from its output.
class WaylandTextField {
  public:
    // `runtimeDir`: a runtime folder this process's user owns. `qtPlatform` "xcb"
    // shows it on the X display named by DISPLAY instead.
    explicit WaylandTextField(const std::string& runtimeDir, const std::string& qtPlatform = "wayland");
    bool running() const { return process_.running(); }
    // Whether the field reported this line (e.g. "shown", "focus", "blur").
    bool reported(const std::string& line) const;
    // The field's latest text, and the latest clipboard text it saw; none before any.
    std::optional<std::string> text() const { return latest("text:"); }
    std::optional<std::string> clipboard() const { return latest("clipboard:"); }
    std::string output() const;

  private:
    std::optional<std::string> latest(const std::string& prefix) const;
    TempDir dir_;
    Process process_;
};

}  // namespace plumo::test

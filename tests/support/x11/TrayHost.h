#pragma once

#include "support/Eventually.h"
#include "support/process/Process.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace plumo::test {

// A top-level window on the current X display, as xdotool reports it.
struct Window {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

// Every visible window of the given class, with its geometry.
std::vector<Window> windowsOfClass(const std::string& windowClass);

// Every visible window of the Plumo process (tray icon, popup, menu).
inline std::vector<Window> plumoWindows() {
    return windowsOfClass("plumo");
}

// Plumo's first visible window of exactly this size.
std::optional<Window> windowSized(int width, int height);
// Plumo's window `width` wide and more than `height` tall (the popup as a window, with its footer).
std::optional<Window> windowTallerThan(int width, int height);

// Each check lists the display's windows through a separate process, so not too often.
template <class Pred>
bool waitFor(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return eventually(done, timeout, std::chrono::milliseconds(50));
}

// Moves the pointer to (x, y), lets it settle and clicks `button` there.
void click(int x, int y, int button = 1);

// A small tray host (stalonetray) in the display's top-left corner, one 24 px
// slot per icon, the first at (0, 0). Ready once its window exists.
class TrayHost {
  public:
    explicit TrayHost(const std::string& logFile);

    bool ok() const { return ok_; }

  private:
    Process process_;
    bool ok_ = false;
};

}  // namespace plumo::test

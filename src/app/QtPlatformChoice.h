#pragma once

#include "platform/DesktopSession.h"

#include <string>
#include <vector>

namespace plumo {

// Which Qt platform plugin Plumo's own windows use. On X11, Qt's own choice (xcb).
// On a Wayland session with XWayland, xcb too: there Plumo may place its popup
// under the tray icon and keep the overlay where it belongs, which a Wayland client
// may not do. Without XWayland, native Wayland, and one log line says what that
// costs. A platform the user chose (QT_QPA_PLATFORM or -platform) is kept.
struct QtPlatformChoice {
    std::string platform;  // passed as -platform; empty leaves the choice to Qt
    std::string logLine;   // empty when there is nothing to say

    static QtPlatformChoice choose(const DesktopSession& session, bool userChose);
};

// The command line with the choice added, for QApplication. The choice goes on the
// command line rather than into QT_QPA_PLATFORM, so that programs Plumo starts (a
// settings page) do not inherit it.
std::vector<std::string> argumentsWithPlatform(int argc, char** argv, const QtPlatformChoice& choice);

// Whether the user named a platform: QT_QPA_PLATFORM set, or -platform given.
bool userChoseQtPlatform(int argc, char** argv, const char* qtQpaPlatform);

}  // namespace plumo

/*
 * Picks the Qt platform plugin from the session and from whether the user already chose one, then
 * builds the command line that carries it: userChoseQtPlatform feeds choose, whose result goes to
 * argumentsWithPlatform.
 */
#include "app/QtPlatformChoice.h"

#include <string_view>

namespace plumo {

QtPlatformChoice QtPlatformChoice::choose(const DesktopSession& session, bool userChose) {
    if (userChose || !session.wayland)
        return {};
    if (session.xDisplay)
        return {"xcb", {}};
    return {"wayland",
            "[Plumo] No XWayland in this Wayland session (DISPLAY is unset): Plumo runs as a native Wayland "
            "client, where the compositor places its windows, so the popup does not open under the tray "
            "icon."};
}

std::vector<std::string> argumentsWithPlatform(int argc, char** argv, const QtPlatformChoice& choice) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    if (!choice.platform.empty()) {
        // After the program's name, before anything the user gave.
        const auto at = arguments.empty() ? arguments.end() : arguments.begin() + 1;
        arguments.insert(at, {"-platform", choice.platform});
    }
    return arguments;
}

bool userChoseQtPlatform(int argc, char** argv, const char* qtQpaPlatform) {
    if (qtQpaPlatform != nullptr && *qtQpaPlatform != '\0')
        return true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        // rfind(prefix, 0) == 0 is a starts-with test, so "--platform=xcb" counts but "-platformx"
        // does not; argv[0] is skipped.
        if (argument == "-platform" || argument == "--platform" || argument.rfind("-platform=", 0) == 0 ||
            argument.rfind("--platform=", 0) == 0)
            return true;
    }
    return false;
}

}  // namespace plumo

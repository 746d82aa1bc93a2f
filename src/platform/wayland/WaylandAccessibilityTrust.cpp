#include "platform/wayland/WaylandAccessibilityTrust.h"

namespace plumo {

namespace {

// Both come from Plumo's udev rule: read access to keyboards and write access to
// /dev/uinput for the user at the machine, given when the session starts. The
// package installs the rule; a build from source has the script that does.
constexpr const char* installRule =
    "If Plumo came as a package, its input rule is already installed: log out and in again, or unplug "
    "and plug in the keyboard. If you built Plumo from source, run \"sudo scripts/install-input-rule.sh\" "
    "in its source folder, then log out and in again.";

}  // namespace

WaylandAccessibilityTrust::WaylandAccessibilityTrust(Check canReadKeyboard, Check canType)
    : canReadKeyboard_(std::move(canReadKeyboard)), canType_(std::move(canType)) {}

bool WaylandAccessibilityTrust::isTrusted() {
    return !missing().any();
}

std::string WaylandAccessibilityTrust::whatIsMissing() {
    return explanation(missing());
}

WaylandAccessibilityTrust::Missing WaylandAccessibilityTrust::missing() const {
    Missing result;
    result.keyboard = !(canReadKeyboard_ && canReadKeyboard_());
    result.typing = !(canType_ && canType_());
    return result;
}

std::string WaylandAccessibilityTrust::explanation(Missing missing) {
    std::string need;
    if (missing.keyboard && missing.typing) {
        need =
            "Plumo needs to read your keyboard to notice the push-to-talk key while you work in other "
            "windows, "
            "and a way to type to paste the transcribed text into them.";
    } else if (missing.keyboard) {
        need =
            "Plumo needs to read your keyboard to notice the push-to-talk key while you work in other "
            "windows.";
    } else if (missing.typing) {
        need = "Plumo needs a way to type to paste the transcribed text into other windows.";
    } else {
        return {};
    }
    return need + " " + installRule;
}

}  // namespace plumo

#include "views/KeyLabels.h"

namespace plumo {

std::string_view displayName(HotkeyModifier modifier) {
    switch (modifier) {
        case HotkeyModifier::fn:
            return "FN (Function)";
        case HotkeyModifier::rightOption:
            return "Right Option (\u2325)";
        case HotkeyModifier::rightCommand:
            return "Right Command (\u2318)";
        case HotkeyModifier::rightControl:
            return "Right Control (\u2303)";
        case HotkeyModifier::rightShift:
            return "Right Shift (\u21E7)";
        case HotkeyModifier::leftOption:
            return "Left Option (\u2325)";
        case HotkeyModifier::leftCommand:
            return "Left Command (\u2318)";
        case HotkeyModifier::leftControl:
            return "Left Control (\u2303)";
        case HotkeyModifier::leftShift:
            return "Left Shift (\u21E7)";
    }
    return "FN (Function)";
}

std::string_view shortLabel(HotkeyModifier modifier) {
    switch (modifier) {
        case HotkeyModifier::fn:
            return "FN";
        case HotkeyModifier::rightOption:
            return "R \u2325";
        case HotkeyModifier::rightCommand:
            return "R \u2318";
        case HotkeyModifier::rightControl:
            return "R \u2303";
        case HotkeyModifier::rightShift:
            return "R \u21E7";
        case HotkeyModifier::leftOption:
            return "L \u2325";
        case HotkeyModifier::leftCommand:
            return "L \u2318";
        case HotkeyModifier::leftControl:
            return "L \u2303";
        case HotkeyModifier::leftShift:
            return "L \u21E7";
    }
    return "FN";
}

}  // namespace plumo

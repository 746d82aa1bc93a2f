#include "views/KeyLabels.h"

namespace plumo {

std::string_view displayName(HotkeyModifier modifier) {
    switch (modifier) {
        case HotkeyModifier::fn:
            return "FN (Function)";
        case HotkeyModifier::rightOption:
            return "Right Alt";
        case HotkeyModifier::rightCommand:
            return "Right Super";
        case HotkeyModifier::rightControl:
            return "Right Ctrl";
        case HotkeyModifier::rightShift:
            return "Right Shift";
        case HotkeyModifier::leftOption:
            return "Left Alt";
        case HotkeyModifier::leftCommand:
            return "Left Super";
        case HotkeyModifier::leftControl:
            return "Left Ctrl";
        case HotkeyModifier::leftShift:
            return "Left Shift";
    }
    return "FN (Function)";
}

std::string_view shortLabel(HotkeyModifier modifier) {
    switch (modifier) {
        case HotkeyModifier::fn:
            return "FN";
        case HotkeyModifier::rightOption:
            return "R Alt";
        case HotkeyModifier::rightCommand:
            return "R Super";
        case HotkeyModifier::rightControl:
            return "R Ctrl";
        case HotkeyModifier::rightShift:
            return "R Shift";
        case HotkeyModifier::leftOption:
            return "L Alt";
        case HotkeyModifier::leftCommand:
            return "L Super";
        case HotkeyModifier::leftControl:
            return "L Ctrl";
        case HotkeyModifier::leftShift:
            return "L Shift";
    }
    return "FN";
}

}  // namespace plumo

/*
 * Maps each push-to-talk modifier to a long label for lists and a short label for sentences, each
 * through one switch over the key kinds.
 */
#include "views/KeyLabels.h"

namespace plumo {

std::string_view displayName(HotkeyModifier modifier) {
    switch (modifier) {
        case HotkeyModifier::fnKey:
            return "FN (Function)";
        case HotkeyModifier::rightAlt:
            return "Right Alt";
        case HotkeyModifier::rightSuper:
            return "Right Super";
        case HotkeyModifier::rightControl:
            return "Right Ctrl";
        case HotkeyModifier::rightShift:
            return "Right Shift";
        case HotkeyModifier::leftAlt:
            return "Left Alt";
        case HotkeyModifier::leftSuper:
            return "Left Super";
        case HotkeyModifier::leftControl:
            return "Left Ctrl";
        case HotkeyModifier::leftShift:
            return "Left Shift";
    }
    // A value outside the listed enumerators falls through the switch and gets the function-key
    // label, as it does in shortLabel.
    return "FN (Function)";
}

std::string_view shortLabel(HotkeyModifier modifier) {
    switch (modifier) {
        case HotkeyModifier::fnKey:
            return "FN";
        case HotkeyModifier::rightAlt:
            return "R Alt";
        case HotkeyModifier::rightSuper:
            return "R Super";
        case HotkeyModifier::rightControl:
            return "R Ctrl";
        case HotkeyModifier::rightShift:
            return "R Shift";
        case HotkeyModifier::leftAlt:
            return "L Alt";
        case HotkeyModifier::leftSuper:
            return "L Super";
        case HotkeyModifier::leftControl:
            return "L Ctrl";
        case HotkeyModifier::leftShift:
            return "L Shift";
    }
    return "FN";
}

}  // namespace plumo

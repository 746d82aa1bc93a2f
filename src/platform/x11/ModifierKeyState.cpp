#include "platform/x11/ModifierKeyState.h"

#include <X11/keysym.h>

#include <utility>

namespace plumo {
namespace {

// XF86XK_Fn: the header spells it through a helper macro that it undefines again.
constexpr std::uint32_t keysymFn = 0x10081000 + 0x1D0;

}  // namespace

std::uint64_t ModifierKeyState::flagsForKeysym(std::uint32_t keysym) {
    using namespace modifier_flags;
    switch (keysym) {
        case XK_Shift_L:
            return shift | leftShift;
        case XK_Shift_R:
            return shift | rightShift;
        case XK_Control_L:
            return control | leftControl;
        case XK_Control_R:
            return control | rightControl;
        case XK_Alt_L:
            return alt | leftAlt;
        // Layouts that give the right Alt key a third level report it as ISO_Level3_Shift.
        case XK_Alt_R:
        case XK_ISO_Level3_Shift:
            return alt | rightAlt;
        case XK_Super_L:
        case XK_Meta_L:
            return super | leftSuper;
        case XK_Super_R:
        case XK_Meta_R:
            return super | rightSuper;
        // Only keyboards whose Fn key reaches the system at all (most handle it in firmware).
        case keysymFn:
            return fnKey;
        default:
            return 0;
    }
}

bool ModifierKeyState::isModifierKeysym(std::uint32_t keysym) {
    // Xlib's IsModifierKey, without Xlib.
    return flagsForKeysym(keysym) != 0 || (keysym >= XK_Shift_L && keysym <= XK_Hyper_R) ||
           (keysym >= XK_ISO_Lock && keysym <= XK_ISO_Level5_Lock) || keysym == XK_Mode_switch ||
           keysym == XK_Num_Lock;
}

bool ModifierKeyState::press(std::uint32_t keycode, std::uint32_t keysym) {
    std::uint64_t bits = flagsForKeysym(keysym);
    if (bits == 0)
        return false;
    held_[keycode] = bits;
    std::uint64_t before = flags_;
    recompute();
    return flags_ != before;
}

bool ModifierKeyState::release(std::uint32_t keycode) {
    if (held_.erase(keycode) == 0)
        return false;
    std::uint64_t before = flags_;
    recompute();
    return flags_ != before;
}

bool ModifierKeyState::clear() {
    held_.clear();
    return std::exchange(flags_, 0) != 0;
}

void ModifierKeyState::recompute() {
    flags_ = 0;
    for (const auto& [keycode, bits] : held_) flags_ |= bits;
}

}  // namespace plumo

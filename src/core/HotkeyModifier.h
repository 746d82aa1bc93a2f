#pragma once

#include "platform/ModifierFlags.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace plumo {

// The push-to-talk key: one modifier key held down on its own.
enum class HotkeyModifier {
    fnKey,
    rightAlt,
    rightSuper,
    rightControl,
    rightShift,
    leftAlt,
    leftSuper,
    leftControl,
    leftShift,
};

inline constexpr std::array<HotkeyModifier, 9> allHotkeyModifiers = {
    HotkeyModifier::fnKey,        HotkeyModifier::rightAlt,    HotkeyModifier::rightSuper,
    HotkeyModifier::rightControl, HotkeyModifier::rightShift,  HotkeyModifier::leftAlt,
    HotkeyModifier::leftSuper,    HotkeyModifier::leftControl, HotkeyModifier::leftShift,
};

// The key used when no valid choice is stored: Right Ctrl is on almost every
// keyboard, while most keyboards never report Fn to the system.
inline constexpr HotkeyModifier defaultHotkeyModifier = HotkeyModifier::rightControl;

// The stored raw value, such as "right_option".
std::string_view rawValue(HotkeyModifier modifier);
// Exact, case-sensitive match against the nine raw values.
std::optional<HotkeyModifier> hotkeyModifierFromRawValue(std::string_view text);
// The flag bit that means the key is down.
std::uint64_t pressMask(HotkeyModifier modifier);
// The other modifier kinds that must all be up for a press to count.
std::uint64_t conflictingModifiers(HotkeyModifier modifier);

}  // namespace plumo

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace plumo {

// Device-independent modifier flags of a key event.
namespace modifier_flags {
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t function = 0x800000;
// Device-dependent bits that tell the left key of a pair from the right one.
inline constexpr std::uint64_t leftControl = 0x1;
inline constexpr std::uint64_t leftShift = 0x2;
inline constexpr std::uint64_t rightShift = 0x4;
inline constexpr std::uint64_t leftCommand = 0x8;
inline constexpr std::uint64_t rightCommand = 0x10;
inline constexpr std::uint64_t leftOption = 0x20;
inline constexpr std::uint64_t rightOption = 0x40;
inline constexpr std::uint64_t rightControl = 0x2000;
}  // namespace modifier_flags

// The push-to-talk key: one modifier key held down on its own.
enum class HotkeyModifier {
    fn,
    rightOption,
    rightCommand,
    rightControl,
    rightShift,
    leftOption,
    leftCommand,
    leftControl,
    leftShift,
};

inline constexpr std::array<HotkeyModifier, 9> allHotkeyModifiers = {
    HotkeyModifier::fn,          HotkeyModifier::rightOption, HotkeyModifier::rightCommand,
    HotkeyModifier::rightControl, HotkeyModifier::rightShift, HotkeyModifier::leftOption,
    HotkeyModifier::leftCommand, HotkeyModifier::leftControl, HotkeyModifier::leftShift,
};

// The stored raw value, such as "right_option".
std::string_view rawValue(HotkeyModifier modifier);
// Exact, case-sensitive match against the nine raw values.
std::optional<HotkeyModifier> hotkeyModifierFromRawValue(std::string_view text);
// The flag bit that means the key is down.
std::uint64_t pressMask(HotkeyModifier modifier);
// The other modifier kinds that must all be up for a press to count.
std::uint64_t conflictingModifiers(HotkeyModifier modifier);

}  // namespace plumo

#pragma once

#include <cstdint>

namespace plumo {

// The 64-bit modifier flags of a key event.
namespace modifier_flags {
// Device-independent: which kinds of modifier are down.
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alt = 0x80000;
inline constexpr std::uint64_t super = 0x100000;
inline constexpr std::uint64_t fnKey = 0x800000;
// Device-dependent bits that tell the left key of a pair from the right one.
inline constexpr std::uint64_t leftControl = 0x1;
inline constexpr std::uint64_t leftShift = 0x2;
inline constexpr std::uint64_t rightShift = 0x4;
inline constexpr std::uint64_t leftSuper = 0x8;
inline constexpr std::uint64_t rightSuper = 0x10;
inline constexpr std::uint64_t leftAlt = 0x20;
inline constexpr std::uint64_t rightAlt = 0x40;
inline constexpr std::uint64_t rightControl = 0x2000;
}  // namespace modifier_flags

}  // namespace plumo

/*
 * Maps each push-to-talk key to its stored name, the flag bit that marks it down, and the other
 * modifier kinds that block its press, all read from one table indexed by the enum's value.
 */
#include "core/HotkeyModifier.h"

namespace plumo {
namespace {

struct Row {
    HotkeyModifier modifier;
    std::string_view raw;
    std::uint64_t press;
    std::uint64_t conflicts;
};

using namespace modifier_flags;
constexpr std::uint64_t kinds = shift | control | alt | super | fnKey;

// The rows must stay in the enum's declaration order, since row() indexes by the enum value; each
// conflict mask is every kind but the key's own, so for right_option it holds shift, control,
// super and fn.
constexpr std::array<Row, 9> rows = {{
    {HotkeyModifier::fnKey, "fn", fnKey, kinds & ~fnKey},
    {HotkeyModifier::rightAlt, "right_option", modifier_flags::rightAlt, kinds & ~alt},
    {HotkeyModifier::rightSuper, "right_command", modifier_flags::rightSuper, kinds & ~super},
    {HotkeyModifier::rightControl, "right_control", modifier_flags::rightControl, kinds & ~control},
    {HotkeyModifier::rightShift, "right_shift", modifier_flags::rightShift, kinds & ~shift},
    {HotkeyModifier::leftAlt, "left_option", modifier_flags::leftAlt, kinds & ~alt},
    {HotkeyModifier::leftSuper, "left_command", modifier_flags::leftSuper, kinds & ~super},
    {HotkeyModifier::leftControl, "left_control", modifier_flags::leftControl, kinds & ~control},
    {HotkeyModifier::leftShift, "left_shift", modifier_flags::leftShift, kinds & ~shift},
}};

const Row& row(HotkeyModifier modifier) {
    return rows[static_cast<std::size_t>(modifier)];
}

}  // namespace

std::string_view rawValue(HotkeyModifier modifier) {
    return row(modifier).raw;
}

std::optional<HotkeyModifier> hotkeyModifierFromRawValue(std::string_view text) {
    // A linear scan of the nine rows; an unknown name or one in another case gives none.
    for (const auto& r : rows) {
        if (r.raw == text)
            return r.modifier;
    }
    return std::nullopt;
}

std::uint64_t pressMask(HotkeyModifier modifier) {
    return row(modifier).press;
}

std::uint64_t conflictingModifiers(HotkeyModifier modifier) {
    return row(modifier).conflicts;
}

}  // namespace plumo

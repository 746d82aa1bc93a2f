/*
 * Checks the HotkeyModifier helpers against one table: for each modifier, its raw text name, the
 * conversion back from that text, its press mask and its mask of conflicting modifiers. It also
 * checks that text conversion accepts only exact names, and that each left and right pair shares
 * one conflict mask.
 */
#include "core/HotkeyModifier.h"

#include <gtest/gtest.h>

namespace plumo {
namespace {

// One row per modifier; press and conflicts are the expected results of pressMask and
// conflictingModifiers.
struct MaskCase {
    HotkeyModifier modifier;
    std::string_view raw;
    std::uint64_t press;
    std::uint64_t conflicts;
};

// Rows follow the order allHotkeyModifiers must have, since the test pairs them by index.
constexpr MaskCase maskCases[] = {
    {HotkeyModifier::fnKey, "fn", 0x800000, 0x1E0000},
    {HotkeyModifier::rightAlt, "right_option", 0x40, 0x960000},
    {HotkeyModifier::rightSuper, "right_command", 0x10, 0x8E0000},
    {HotkeyModifier::rightControl, "right_control", 0x2000, 0x9A0000},
    {HotkeyModifier::rightShift, "right_shift", 0x4, 0x9C0000},
    {HotkeyModifier::leftAlt, "left_option", 0x20, 0x960000},
    {HotkeyModifier::leftSuper, "left_command", 0x8, 0x8E0000},
    {HotkeyModifier::leftControl, "left_control", 0x1, 0x9A0000},
    {HotkeyModifier::leftShift, "left_shift", 0x2, 0x9C0000},
};

TEST(HotkeyModifier, EveryCaseHasItsRawValueAndMasksInDeclarationOrder) {
    // ASSERT ends the test if the counts differ, so the indexed loop below stays within both
    // arrays.
    ASSERT_EQ(allHotkeyModifiers.size(), std::size(maskCases));
    for (std::size_t i = 0; i < std::size(maskCases); ++i) {
        const auto& c = maskCases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allHotkeyModifiers[i], c.modifier);
        EXPECT_EQ(rawValue(c.modifier), c.raw);
        EXPECT_EQ(hotkeyModifierFromRawValue(c.raw), c.modifier);
        EXPECT_EQ(pressMask(c.modifier), c.press);
        EXPECT_EQ(conflictingModifiers(c.modifier), c.conflicts);
        // Caps lock neither counts as the key nor blocks it.
        EXPECT_EQ((c.press | c.conflicts) & modifier_flags::capsLock, 0u);
    }
}

// Only the exact lowercase names convert; changed case, a trailing space, empty text or part of a
// name all give nullopt.
TEST(HotkeyModifier, ConversionFromTextIsExactAndCaseSensitive) {
    for (std::string_view text : {"Right_Option", "RIGHT_OPTION", "right_option ", "FN", "", "option"}) {
        EXPECT_EQ(hotkeyModifierFromRawValue(text), std::nullopt) << '"' << text << '"';
    }
}

// A shared mask that leaves out its own kind means holding the twin never blocks the chosen key,
// as the HotkeyManager pair cases show; every pair's mask does include the fn flag.
TEST(HotkeyModifier, TwinsShareAConflictMaskThatLeavesOutTheirOwnKind) {
    struct Twin {
        HotkeyModifier right, left;
        std::uint64_t kind;
    };
    for (const auto& [right, left, kind] :
         {Twin{HotkeyModifier::rightAlt, HotkeyModifier::leftAlt, modifier_flags::alt},
          Twin{HotkeyModifier::rightSuper, HotkeyModifier::leftSuper, modifier_flags::super},
          Twin{HotkeyModifier::rightControl, HotkeyModifier::leftControl, modifier_flags::control},
          Twin{HotkeyModifier::rightShift, HotkeyModifier::leftShift, modifier_flags::shift}}) {
        EXPECT_EQ(conflictingModifiers(right), conflictingModifiers(left));
        EXPECT_EQ(conflictingModifiers(right) & kind, 0u);
        EXPECT_NE(conflictingModifiers(right) & modifier_flags::fnKey, 0u);
    }
}

}  // namespace
}  // namespace plumo

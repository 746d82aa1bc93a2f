#include "core/HotkeyModifier.h"

#include <gtest/gtest.h>

#include <string>

namespace plumo {
namespace {

using namespace modifier_flags;

TEST(HotkeyModifier, EachKeyHasItsRawValueAndMasks) {
    struct Row {
        HotkeyModifier key;
        std::string raw;
        std::uint64_t press;
        std::uint64_t conflicts;
    };
    const Row rows[] = {
        {HotkeyModifier::fn, "fn", 0x800000, 0x1E0000},
        {HotkeyModifier::rightOption, "right_option", 0x40, 0x960000},
        {HotkeyModifier::rightCommand, "right_command", 0x10, 0x8E0000},
        {HotkeyModifier::rightControl, "right_control", 0x2000, 0x9A0000},
        {HotkeyModifier::rightShift, "right_shift", 0x4, 0x9C0000},
        {HotkeyModifier::leftOption, "left_option", 0x20, 0x960000},
        {HotkeyModifier::leftCommand, "left_command", 0x8, 0x8E0000},
        {HotkeyModifier::leftControl, "left_control", 0x1, 0x9A0000},
        {HotkeyModifier::leftShift, "left_shift", 0x2, 0x9C0000},
    };
    ASSERT_EQ(std::size(rows), allHotkeyModifiers.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(allHotkeyModifiers[i], r.key);
        EXPECT_EQ(rawValue(r.key), r.raw);
        EXPECT_EQ(hotkeyModifierFromRawValue(r.raw), r.key);
        EXPECT_EQ(pressMask(r.key), r.press);
        EXPECT_EQ(conflictingModifiers(r.key), r.conflicts);
        EXPECT_EQ(conflictingModifiers(r.key) & capsLock, 0u);
    }
}

TEST(HotkeyModifier, ConversionFromTextIsExact) {
    for (const char* text : {"Right_option", "RIGHT_OPTION", "FN", "", " fn", "right-option"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(hotkeyModifierFromRawValue(text), std::nullopt);
    }
}

}  // namespace
}  // namespace plumo

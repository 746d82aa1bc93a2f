/*
 * Checks how single keysyms map to modifier flags, and how a set of held keys tracks presses and
 * releases by keycode. Most modifier keysyms give a kind bit plus a side bit, Fn gives only its
 * own bit, and lock keys and letters give zero. The second test drives press, release and clear on
 * one object and checks that each returns true only when the held flags change.
 */
#include "platform/x11/ModifierKeyState.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

namespace plumo {
namespace {

using namespace modifier_flags;

TEST(ModifierKeyState, EachModifierKeysymGivesItsKindAndSide) {
    struct Case {
        std::uint32_t keysym;
        std::uint64_t flags;
    };
    const Case cases[] = {
        {XK_Shift_L, shift | leftShift},
        {XK_Shift_R, shift | rightShift},
        {XK_Control_L, control | leftControl},
        {XK_Control_R, control | rightControl},
        {XK_Alt_L, alt | leftAlt},
        {XK_Alt_R, alt | rightAlt},
        {XK_ISO_Level3_Shift, alt | rightAlt},
        {XK_Super_L, super | leftSuper},
        {XK_Super_R, super | rightSuper},
        {XK_Meta_L, super | leftSuper},
        {XK_Meta_R, super | rightSuper},
        {0x100811D0 /* XF86XK_Fn */, fnKey},
        {XK_Caps_Lock, 0},
        {XK_a, 0},
        {XK_Num_Lock, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keysym);
        EXPECT_EQ(ModifierKeyState::flagsForKeysym(c.keysym), c.flags);
    }
}

TEST(ModifierKeyState, TracksHeldKeysAndReportsOnlyChanges) {
    ModifierKeyState keys;
    EXPECT_TRUE(keys.press(50, XK_Shift_L));
    EXPECT_FALSE(keys.press(50, XK_Shift_L));  // a repeat changes nothing
    EXPECT_FALSE(keys.press(38, XK_a));        // not a modifier
    EXPECT_TRUE(keys.press(62, XK_Shift_R));
    EXPECT_EQ(keys.flags(), shift | leftShift | rightShift);

    // Releasing one of two shifts keeps the kind bit of the other.
    EXPECT_TRUE(keys.release(50));
    EXPECT_EQ(keys.flags(), shift | rightShift);
    // The keycode is no longer held, so releasing it again changes nothing.
    EXPECT_FALSE(keys.release(50));
    EXPECT_FALSE(keys.release(38));

    // Clear reports a change because Right Shift was still held, and reports none on the now empty
    // set.
    EXPECT_TRUE(keys.clear());
    EXPECT_EQ(keys.flags(), 0u);
    EXPECT_FALSE(keys.clear());
}

}  // namespace
}  // namespace plumo

#include "platform/wayland/WaylandAccessibilityTrust.h"

#include <gtest/gtest.h>

namespace plumo {
namespace {

// Both ways Plumo gets onto a machine: the package has installed the rule; a build
// from source names the script, not a README the user may not have.
constexpr const char* step =
    " If Plumo came as a package, its input rule is already installed: log out and in again, or unplug "
    "and plug in the keyboard. If you built Plumo from source, run \"sudo scripts/install-input-rule.sh\" "
    "in its source folder, then log out and in again.";

TEST(WaylandAccessibilityTrust, TrustedOnlyWithKeyboardAndTypingAndSaysWhatIsMissing) {
    const struct {
        const char* name;
        bool keyboard;
        bool typing;
        std::string text;
    } cases[] = {
        {"both work", true, true, ""},
        {"no keyboard", false, true,
         std::string(
             "Plumo needs to read your keyboard to notice the push-to-talk key while you work in other "
             "windows.") +
             step},
        {"no way to type", true, false,
         std::string("Plumo needs a way to type to paste the transcribed text into other windows.") + step},
        {"neither", false, false,
         std::string(
             "Plumo needs to read your keyboard to notice the push-to-talk key while you work in other "
             "windows, and a way to type to paste the transcribed text into them.") +
             step},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaylandAccessibilityTrust trust([&] { return c.keyboard; }, [&] { return c.typing; });
        EXPECT_EQ(trust.isTrusted(), c.keyboard && c.typing);
        EXPECT_EQ(trust.whatIsMissing(), c.text);
        EXPECT_EQ(trust.missing().keyboard, !c.keyboard);
        EXPECT_EQ(trust.missing().typing, !c.typing);
    }
}

TEST(WaylandAccessibilityTrust, WithoutATypingCheckNoWayToTypeCounts) {
    WaylandAccessibilityTrust trust([] { return true; });
    EXPECT_FALSE(trust.isTrusted());
    EXPECT_TRUE(trust.missing().typing);
    EXPECT_FALSE(trust.missing().keyboard);

    WaylandAccessibilityTrust nothing({});
    EXPECT_TRUE(nothing.missing().keyboard);
}

TEST(WaylandAccessibilityTrust, AsksAfreshAtEachCall) {
    bool readable = false;
    int asked = 0;
    WaylandAccessibilityTrust trust(
        [&] {
            ++asked;
            return readable;
        },
        [] { return true; });
    EXPECT_FALSE(trust.isTrusted());
    readable = true;  // the rule was installed while Plumo ran
    EXPECT_TRUE(trust.isTrusted());
    EXPECT_EQ(trust.whatIsMissing(), "");
    EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace plumo

#include "platform/x11/X11AccessibilityTrust.h"

#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

namespace plumo {
namespace {

TEST(X11AccessibilityTrust, TrustedOnADisplayWithXInput2AndXTest) {
    test::XvfbServer display;
    ASSERT_TRUE(display.ok());
    EXPECT_TRUE(X11AccessibilityTrust(display.display()).isTrusted());
    EXPECT_TRUE(X11AccessibilityTrust().isTrusted()) << "$DISPLAY is the default";
}

TEST(X11AccessibilityTrust, NotTrustedWithoutADisplay) {
    EXPECT_FALSE(X11AccessibilityTrust(":987654").isTrusted());
    EXPECT_EQ(X11AccessibilityTrust(":987654").whatIsMissing(), "");
}

// An X server started without XTEST: Plumo cannot type the paste, and says so in
// the X server's own words rather than asking for a permission no settings page has.
TEST(X11AccessibilityTrust, WithoutXTestItSaysTheExtensionIsMissing) {
    test::XvfbServer withBoth;
    ASSERT_TRUE(withBoth.ok());
    EXPECT_EQ(X11AccessibilityTrust(withBoth.display()).whatIsMissing(), "");

    test::XvfbServer display(1280, 800, {"-extension", "XTEST"});
    ASSERT_TRUE(display.ok());
    X11AccessibilityTrust trust(display.display());
    EXPECT_FALSE(trust.isTrusted());
    EXPECT_EQ(trust.whatIsMissing(),
              "This X server does not offer the XTEST extension, which Plumo needs to paste the transcribed "
              "text into other windows. The text is left on the clipboard; paste it with Ctrl+V. X servers "
              "offer it unless they were started with it turned off.");
}

}  // namespace
}  // namespace plumo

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
}

}  // namespace
}  // namespace plumo

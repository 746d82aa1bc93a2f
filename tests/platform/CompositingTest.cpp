// Which Qt platforms take a window's opacity.

#include "platform/Compositing.h"

#include <gtest/gtest.h>

#include <QString>

namespace plumo::test {
namespace {

// Only xcb reports support; every Wayland variant and the headless offscreen and minimal platforms
// report none.
TEST(WindowOpacity, OnlyPlatformsWithTheRequestAreAskedForIt) {
    const struct {
        const char* platform;
        bool supported;
    } cases[] = {
        {"xcb", true},           {"wayland", false},   {"wayland-egl", false},
        {"wayland-brcm", false}, {"offscreen", false}, {"minimal", false},
    };
    // Each failure names its platform, because one assertion serves all cases.
    for (const auto& c : cases)
        EXPECT_EQ(windowOpacitySupported(QString::fromLatin1(c.platform)), c.supported) << c.platform;
}

}  // namespace
}  // namespace plumo::test

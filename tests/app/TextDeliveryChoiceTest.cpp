// Which clipboard and paste the application takes for a session, when the
// compositor offers nothing of what Plumo prefers. (The preferred choices are
// shown under Sway and Mutter in WaylandEndToEndTest and MutterClipboardTest.)

#include "app/TextDelivery.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace plumo::test {
namespace {

// Each test gets a fresh TempDir and points WAYLAND_DISPLAY at a path inside it that no server
// listens on. TearDown puts the variable back as it was, or unsets it if it was absent, so later
// tests see the caller's environment.
class TextDeliveryChoice : public ::testing::Test {
  protected:
    void SetUp() override {
        application();
        // previous_ is filled only when the variable is set, and TearDown uses that to choose
        // between restoring it and unsetting it.
        if (const char* display = std::getenv("WAYLAND_DISPLAY"))
            previous_ = display;
        // A Wayland session whose compositor does not answer.
        ::setenv("WAYLAND_DISPLAY", (folder_ / "wayland-gone").c_str(), 1);
    }
    void TearDown() override {
        if (previous_)
            ::setenv("WAYLAND_DISPLAY", previous_->c_str(), 1);
        else
            ::unsetenv("WAYLAND_DISPLAY");
    }
    // Nothing exists under folder_ unless a test makes it, so paths such as wayland-gone and
    // uinput are missing by default.
    TempDir folder_;
    std::optional<std::string> previous_;
};

TEST_F(TextDeliveryChoice, X11TakesTheQtClipboardAndXTest) {
    LogCapture log;
    TextDelivery delivery(DesktopSession{false, true}, {});
    EXPECT_EQ(delivery.description(), "X11 CLIPBOARD through Qt, paste through XTest");
    EXPECT_TRUE(delivery.canType());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "system: [Plumo] Text delivery: X11 CLIPBOARD through Qt, paste through XTest."}));
}

TEST_F(TextDeliveryChoice, WaylandWithoutItsProtocolsFallsBackAndSaysWhy) {
    const std::string missing = (folder_ / "uinput").string();
    const struct {
        const char* qtPlatform;
        const char* clipboard;
    } cases[] = {
        {"xcb", "clipboard through the X11 CLIPBOARD of XWayland"},
        {"wayland", "clipboard through Qt's own (other windows may not see the text)"},
    };
    // Both Qt platforms end with no paste, because uinputPath names a missing file; only the
    // clipboard part of the description differs between them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qtPlatform);
        LogCapture log;
        TextDelivery::Options options;
        options.qtPlatform = c.qtPlatform;
        options.uinputPath = missing;
        TextDelivery delivery(DesktopSession{true, false}, options);
        const std::string expected =
            std::string(c.clipboard) + ", no paste (the text is left on the clipboard)";
        EXPECT_EQ(delivery.description(), expected);
        EXPECT_FALSE(delivery.canType());
        // Two log lines, in order: the paste side reports the failed uinput open with its errno
        // text, then the application announces the chosen delivery, ending with a full stop.
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"stdout: [Paste] " + missing +
                                                " cannot be used (No such file or directory); paste is off, "
                                                "dictated text is left on the clipboard.",
                                            "system: [Plumo] Text delivery on Wayland: " + expected + "."}));
        // The text still reaches the clipboard; the paste types nothing and says why.
        EXPECT_TRUE(delivery.clipboard().setString("kept"));
        // When canType() is false, posting the keystrokes types nothing and appends a line saying
        // why, which is checked as the last log line.
        delivery.pasteKeystroke().postPasteKeystrokes();
        EXPECT_EQ(log.lines().back(),
                  "stdout: [Paste] Left on the clipboard: this session offers Plumo no way to type (no "
                  "virtual-keyboard protocol, /dev/uinput not usable).");
    }
}

// This kernel has no uinput driver: its device node answers ENODEV.
TEST_F(TextDeliveryChoice, AUinputNodeWithoutItsDriverLeavesNoWayToType) {
    const auto node = folder_ / "uinput";
    // Making a device node needs privilege, so the test skips rather than fails where mknod is
    // refused.
    if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(10, 223)) != 0)
        GTEST_SKIP() << "making a device node needs root";
    LogCapture log;
    TextDelivery::Options options;
    options.qtPlatform = "xcb";
    options.uinputPath = node.string();
    // Even with both session flags set and the xcb platform, canType() stays false, because the
    // node cannot be opened; the first log line must carry the open's error text.
    TextDelivery delivery(DesktopSession{true, true}, options);
    EXPECT_FALSE(delivery.canType());
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines().front().find("(No such device)"), std::string::npos) << log.lines().front();
}

}  // namespace
}  // namespace plumo::test

// GNOME's compositor offers no data-control protocol: Plumo, whose windows run
// through XWayland, puts the text on the X11 CLIPBOARD, and Mutter hands it on to
// Wayland-native applications. Shown with Plumo's text delivery in a process of its
// own on XWayland and a Wayland-native field that has the keyboard focus.

#include "support/TempDir.h"
#include "support/compositors/MutterServer.h"
#include "support/compositors/WaylandTextField.h"
#include "support/process/Process.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <string>

#ifndef PLUMO_DELIVERY_PROBE
#error "PLUMO_DELIVERY_PROBE must name the delivery probe program"
#endif

namespace plumo::test {
namespace {

constexpr int kTimeoutMs = 30000;

TEST(MutterClipboardTest, TheTextOnTheX11ClipboardReachesAWaylandNativeApplication) {
    application();
    MutterServer mutter;
    ASSERT_TRUE(mutter.ok()) << mutter.log();

    WaylandTextField field(mutter.clientRuntimeDir());
    ASSERT_TRUE(processEventsUntil([&] { return field.reported("focus"); }, kTimeoutMs))
        << "the field never got the focus:\n"
        << field.output() << "\n"
        << mutter.log();

    const std::string text = "Dictated on GNOME: ça va, 東京 ✓";
    TempDir folder;
    Process plumo({"env", "DISPLAY=" + mutter.xDisplay(), "XAUTHORITY=" + mutter.xAuthority(),
                   "XDG_RUNTIME_DIR=" + mutter.clientRuntimeDir(), "QT_QPA_PLATFORM=xcb",
                   "XDG_SESSION_TYPE=wayland", PLUMO_DELIVERY_PROBE, text},
                  (folder / "plumo.log").string());
    ASSERT_TRUE(processEventsUntil(
        [&] { return readFile(folder / "plumo.log").find("set\n") != std::string::npos; }, kTimeoutMs))
        << readFile(folder / "plumo.log") << "\n"
        << mutter.log();
    const std::string output = readFile(folder / "plumo.log");
    EXPECT_NE(output.find("delivery:clipboard through the X11 CLIPBOARD of XWayland"), std::string::npos)
        << output;

    EXPECT_TRUE(processEventsUntil([&] { return field.clipboard() == text; }, kTimeoutMs))
        << "the field saw:\n"
        << field.output();
}

}  // namespace
}  // namespace plumo::test

// Plumo natively on Sway without a tray, at Qt's scale factors 1 and 2, as a new
// user meets it: the keyboard request at start, the window that offers "Quit Plumo"
// and says how to bring it back, and the overlay, which grows with the window.
// Screenshots through the compositor's own screencopy (grim).

#include "core/OverlayWindow.h"
#include "core/TranscriptionManager.h"
#include "platform/ModelStore.h"
#include "support/ModelWriter.h"
#include "support/TempDir.h"
#include "support/compositors/SwayServer.h"
#include "support/process/PlumoProgram.h"
#include "support/process/Process.h"
#include "support/sound/PulseServer.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <string>

namespace plumo::test {
namespace {

constexpr int kTimeoutMs = 30000;
constexpr int kLoadTimeoutMs = 90000;

QImage screenOf(const SwayServer& sway, const TempDir& folder) {
    const auto file = (folder / "screen.png").string();
    std::filesystem::remove(file);
    if (runCommand({"env", "WAYLAND_DISPLAY=" + sway.socket(), "grim", file}) != 0)
        return {};
    return QImage(QString::fromStdString(file));
}

void save(const QImage& image, const std::string& name) {
    const auto folder = std::filesystem::path(PLUMO_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()));
}

// The overlay's red dot in the bottom quarter of the screen: its width in pixels, 0 when none.
int redDotWidth(const QImage& screen) {
    int widest = 0;
    for (int y = screen.height() * 3 / 4; y < screen.height(); ++y) {
        int run = 0;
        for (int x = 0; x < screen.width(); ++x) {
            const QColor c = screen.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 120 && c.blue() < 120) {
                widest = std::max(widest, ++run);
            } else {
                run = 0;
            }
        }
    }
    return widest;
}

TEST(SwayWindow, WithoutATrayTheWindowOffersQuitAndTheOverlayScalesWithIt) {
    if (runCommand({"sh", "-c", "command -v grim"}) != 0)
        GTEST_SKIP() << "grim is not installed";
    application();
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const std::string suffix = scale > 1 ? "@2x" : "";
        TempDir folder;
        PulseServer pulse;
        ASSERT_TRUE(pulse.ok());
        ASSERT_TRUE(pulse.addSpeakersAndMicrophone(48000));
        SwayServer sway;
        ASSERT_TRUE(sway.ok()) << sway.log();
        PlumoProgram plumo;
        ASSERT_TRUE(
            writeFixedTextModel(model_store::modelFolder(model_store::root(plumo.home() / "Documents"),
                                                         TranscriptionManager::shippedModelName),
                                " hello"));
        ASSERT_TRUE(plumo.start({"-DISPLAY", "-QT_QPA_PLATFORM", "XDG_SESSION_TYPE=wayland",
                                 "WAYLAND_DISPLAY=" + sway.socket(), "PULSE_SERVER=" + pulse.serverAddress(),
                                 "QT_SCALE_FACTOR=" + std::to_string(scale)}));

        // The keyboard request: what is missing and both ways to the input rule.
        std::string texts;
        ASSERT_TRUE(processEventsUntil(
            [&] {
                texts = plumo.texts();
                return !windowTexts(texts, "window:|dialog").empty();
            },
            kTimeoutMs))
            << texts << plumo.log();
        const std::string prompt = windowTexts(texts, "window:|dialog");
        EXPECT_NE(prompt.find("If Plumo came as a package, its input rule is already installed"),
                  std::string::npos)
            << prompt;
        EXPECT_EQ(prompt.find("README"), std::string::npos) << prompt;
        processEventsUntil([] { return false; }, 500);
        QImage screen = screenOf(sway, folder);
        ASSERT_FALSE(screen.isNull()) << "grim took no screenshot";
        save(screen, "sway-startup-prompt" + suffix);
        ASSERT_TRUE(plumo.press("Later"));

        // The window: the way out, and how to bring it back.
        std::string window;
        ASSERT_TRUE(processEventsUntil(
            [&] {
                window = windowTexts(plumo.texts(), "window:Plumo|filler");
                return window.find("push button:Quit Plumo") != std::string::npos;
            },
            kTimeoutMs))
            << plumo.texts();
        EXPECT_NE(
            window.find("label:Closing this window keeps Plumo running. Start Plumo again to bring it back."),
            std::string::npos)
            << window;
        processEventsUntil([] { return false; }, 500);
        save(screenOf(sway, folder), "sway-window-without-tray" + suffix);

        // Recording: the overlay's dot is as many pixels as the window's scale makes it.
        ASSERT_TRUE(processEventsUntil(
            [&] {
                const std::string tab = windowTexts(plumo.texts(), "window:Plumo|filler");
                if (tab.find("push button:Start Recording") != std::string::npos)
                    plumo.press("Start Recording");
                return windowTexts(plumo.texts(), "window:Plumo|filler").find("push button:Stop Recording") !=
                       std::string::npos;
            },
            kLoadTimeoutMs))
            << plumo.log();
        int dot = 0;
        processEventsUntil(
            [&] {
                screen = screenOf(sway, folder);
                dot = screen.isNull() ? 0 : redDotWidth(screen);
                return dot >= 12 * scale - 2;
            },
            5000);
        save(screen, "sway-overlay-recording" + suffix);
        EXPECT_GE(dot, 12 * scale - 2) << "the overlay did not grow with the window";
        EXPECT_LE(dot, 12 * scale + 2);
        ASSERT_TRUE(plumo.press("Stop Recording"));

        // "Quit Plumo" ends it.
        processEventsUntil([] { return false; }, 500);
        ASSERT_TRUE(plumo.press("Quit Plumo"));
        EXPECT_TRUE(processEventsUntil([&] { return !plumo.running(); }, kTimeoutMs)) << plumo.log();
    }
}

}  // namespace
}  // namespace plumo::test

// One dictation on KDE's and GNOME's own compositors (KWin 5.27, GNOME Shell 43,
// headless), with the real program as a new user starts it: a private sound server
// whose pipe source is the microphone, a downloaded model that answers a fixed text,
// the record button pressed through the accessibility bus (which moves no keyboard
// focus) while a Wayland-native field has the focus. These machines have no
// /dev/uinput, so the text is left on the clipboard, as Plumo says once at start.
//
// KWin: Plumo runs as a native Wayland client (no XWayland), the clipboard is wlr
// data-control and the overlay a layer-shell surface. GNOME Shell: Plumo's windows
// run through XWayland, the clipboard is the X11 CLIPBOARD, which GNOME Shell hands
// on to Wayland clients, and the overlay an X11 window the window manager leaves alone.

#include "core/OverlayWindow.h"
#include "core/TranscriptionManager.h"
#include "platform/ModelStore.h"
#include "support/ModelWriter.h"
#include "support/TempDir.h"
#include "support/compositors/GnomeShellServer.h"
#include "support/compositors/KWinServer.h"
#include "support/compositors/WaylandTextField.h"
#include "support/process/PlumoProgram.h"
#include "support/sound/PulseServer.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <QColor>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace plumo::test {
namespace {

constexpr int kTimeoutMs = 30000;
// The model's load and the accessibility bus, on a machine that runs the whole suite.
constexpr int kLoadTimeoutMs = 90000;
constexpr const char* kDictated = "Hello from the quiet check.";
const std::string kMissing =
    "Plumo needs to read your keyboard to notice the push-to-talk key while you work in other windows, "
    "and a way to type to paste the transcribed text into them. If Plumo came as a package, its input "
    "rule is already installed: log out and in again, or unplug and plug in the keyboard. If you built "
    "Plumo from source, run \"sudo scripts/install-input-rule.sh\" in its source folder, then log out "
    "and in again.";

// The overlay's pill, centred at the bottom of a `width` x `height` screen with its
// bottom edge 40 px above the screen's: dark where it stands, its red dot at the left,
// and the screen around it as it was.
bool overlayAtBottomCentre(const QImage& screen, int width, int height) {
    if (screen.isNull())
        return false;
    const int left = width / 2 - OverlayManager::panelWidth / 2;
    const int middle = height - OverlayManager::bottomMargin - OverlayManager::panelHeight / 2;
    const QColor pill = screen.pixelColor(left + 9, middle);
    const QColor dot = screen.pixelColor(left + 18 + 6, middle);
    const QColor besideLeft = screen.pixelColor(left - 12, middle);
    const QColor above = screen.pixelColor(width / 2, middle - 40);
    const auto differs = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) >
               12;
    };
    const bool reddish = dot.red() > dot.green() + 60 && dot.red() > dot.blue() + 60;
    return pill.lightness() < 60 && reddish && !differs(besideLeft, above) &&
           (differs(pill, besideLeft) || pill.lightness() < 40);
}

struct Desktop {
    std::string name;
    // The program's environment on this desktop.
    std::vector<std::string> environment;
    std::string deliveryLine;
    // The overlay choice's log line; empty where Plumo's windows run through X.
    std::string overlayLine;
    std::function<QImage()> screenshot;
    // False where no overlay may show: natively on a compositor without the layer shell.
    bool overlayShown = true;
    // False where Plumo has only Qt's own clipboard, which a client without the
    // keyboard focus cannot set for others (its log line says so).
    bool clipboardReachesOthers = true;
    int width = 1600;
    int height = 1000;
};

// The run shared by both desktops, from the start-up prompt to the text on the clipboard.
void dictateOn(const Desktop& desktop, PulseServer& pulse, const std::string& clientRuntimeDir,
               PlumoProgram& plumo) {
    ASSERT_TRUE(writeFixedTextModel(model_store::modelFolder(model_store::root(plumo.home() / "Documents"),
                                                             TranscriptionManager::shippedModelName),
                                    std::string(" ") + kDictated));
    ASSERT_TRUE(plumo.start(desktop.environment));

    // The delivery, chosen and said once; no tray, so the window shows.
    ASSERT_TRUE(processEventsUntil([&] { return plumo.logged(desktop.deliveryLine) > 0; }, kTimeoutMs))
        << plumo.log();
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return plumo.logged(
                       "No system tray is available; showing the Plumo window instead of a tray icon.") == 1;
        },
        kTimeoutMs))
        << plumo.log();
    if (!desktop.overlayLine.empty()) {
        EXPECT_EQ(plumo.logged(desktop.overlayLine), 1) << plumo.log();
    }

    // The start-up prompt, in front of the window: what is missing in Linux words, and
    // only "Later", since no settings page grants the input rule.
    std::string texts;
    ASSERT_TRUE(processEventsUntil(
        [&] {
            texts = plumo.texts();
            return !windowTexts(texts, "window:|dialog").empty() &&
                   !windowTexts(texts, "window:Plumo|filler").empty();
        },
        kTimeoutMs))
        << texts << plumo.log();
    const std::string prompt = windowTexts(texts, "window:|dialog");
    EXPECT_EQ(count(prompt, "label:Keyboard Access Required\n"), 1) << prompt;
    EXPECT_EQ(count(prompt, "label:" + kMissing + "\n"), 1) << prompt;
    EXPECT_EQ(count(prompt, "push button:"), 1) << prompt;
    EXPECT_EQ(count(prompt, "push button:Later\n"), 1) << prompt;
    EXPECT_EQ(prompt.find("Accessibility"), std::string::npos) << prompt;
    processEventsUntil([&] { return !desktop.screenshot().isNull(); }, kTimeoutMs);
    const QImage startup = desktop.screenshot();
    ASSERT_FALSE(startup.isNull());
    startup.save(QString::fromStdString(std::string(PLUMO_BINARY_DIR) + "/screenshots/" + desktop.name +
                                        "-startup-prompt.png"));

    ASSERT_TRUE(plumo.press("Later"));
    ASSERT_TRUE(
        processEventsUntil([&] { return windowTexts(plumo.texts(), "window:|dialog").empty(); }, kTimeoutMs));
    // The Transcribe tab's card says the same; its only button is the Settings tab's.
    const std::string window = windowTexts(plumo.texts(), "window:Plumo|filler");
    EXPECT_EQ(count(window, "label:Keyboard Access Required\n"), 1) << window;
    EXPECT_EQ(count(window, "label:" + kMissing + "\n"), 1) << window;
    EXPECT_EQ(count(window, "push button:Settings\n"), 1) << window;
    EXPECT_EQ(window.find("Plumo uses Accessibility"), std::string::npos) << window;

    // A Wayland-native field that the user works in: it has the keyboard focus from
    // here to the end (a new window takes it, so it comes after Plumo's).
    WaylandTextField field(clientRuntimeDir);
    ASSERT_TRUE(processEventsUntil([&] { return field.reported("focus"); }, kTimeoutMs)) << field.output();

    // The record button, once the model has loaded (until then a press is refused).
    const std::vector<float> words = spokenPhraseOrTone();
    std::string tab;
    const auto recording = [&] {
        tab = windowTexts(plumo.texts(), "window:Plumo|filler");
        return tab.find("push button:Stop Recording") != std::string::npos;
    };
    ASSERT_TRUE(processEventsUntil(
        [&] {
            if (tab.find("push button:Start Recording") != std::string::npos)
                plumo.press("Start Recording");
            return processEventsUntil(recording, 2000);
        },
        kLoadTimeoutMs))
        << tab << plumo.log();
    ASSERT_TRUE(pulse.feed("microphone", words));

    // The overlay at the bottom centre, the field's focus untouched.
    QImage shown;
    if (desktop.overlayShown) {
        EXPECT_TRUE(processEventsUntil(
            [&] {
                shown = desktop.screenshot();
                return overlayAtBottomCentre(shown, desktop.width, desktop.height);
            },
            kTimeoutMs))
            << "no overlay at the bottom centre";
    } else {
        shown = desktop.screenshot();
        EXPECT_FALSE(overlayAtBottomCentre(shown, desktop.width, desktop.height));
    }
    shown.save(QString::fromStdString(std::string(PLUMO_BINARY_DIR) + "/screenshots/" + desktop.name +
                                      "-overlay-recording.png"));
    ASSERT_TRUE(plumo.press("Stop Recording"));

    ASSERT_TRUE(processEventsUntil(
        [&] { return plumo.texts().find(std::string("label:") + kDictated) != std::string::npos; },
        kTimeoutMs))
        << plumo.texts() << plumo.log();
    if (desktop.clipboardReachesOthers) {
        EXPECT_TRUE(processEventsUntil([&] { return field.clipboard() == kDictated; }, kTimeoutMs))
            << field.output();
    }
    EXPECT_FALSE(field.reported("blur")) << "the field lost the keyboard focus:\n" << field.output();

    // Said once at start, and once for the dictation: the text is left on the clipboard.
    EXPECT_EQ(plumo.logged(desktop.deliveryLine), 1) << plumo.log();
    EXPECT_EQ(count(plumo.log(), "[Paste]"), 2) << plumo.log();
    EXPECT_EQ(plumo.logged("[Paste] Left on the clipboard: this session offers Plumo no way to type (no "
                           "virtual-keyboard protocol, /dev/uinput not usable)."),
              1)
        << plumo.log();
    EXPECT_TRUE(plumo.running()) << plumo.log();
}

TEST(DesktopEndToEnd, KWinNativeWaylandLayerShellOverlayAndDataControl) {
    application();
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    ASSERT_TRUE(pulse.addSpeakersAndMicrophone(48000));
    KWinServer kwin;
    ASSERT_TRUE(kwin.ok()) << kwin.log();

    PlumoProgram plumo;
    const Desktop kde{
        "kwin",
        {"-DISPLAY", "-QT_QPA_PLATFORM", "XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=" + kwin.socket(),
         "PULSE_SERVER=" + pulse.serverAddress()},
        "[Plumo] Text delivery on Wayland: clipboard through wlr-data-control-unstable-v1, no paste (the "
        "text "
        "is left on the clipboard).",
        "[Plumo] Recording overlay on Wayland: a layer-shell surface at the bottom of the screen.",
        [&] { return kwin.screenshot(); }};
    ASSERT_NO_FATAL_FAILURE(dictateOn(kde, pulse, kwin.clientRuntimeDir(), plumo));

    // Any other client reads it too.
    TempDir folder;
    Process paste({"sh", "-c", "exec wl-paste --no-newline > '" + (folder / "pasted").string() + "'"},
                  (folder / "wl-paste.log").string());
    ASSERT_TRUE(processEventsUntil([&] { return !paste.running(); }, kTimeoutMs));
    EXPECT_EQ(readFile(folder / "pasted"), kDictated);
}

TEST(DesktopEndToEnd, GnomeShellThroughXWaylandAndItsClipboard) {
    application();
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    ASSERT_TRUE(pulse.addSpeakersAndMicrophone(48000));
    GnomeShellServer gnome;
    ASSERT_TRUE(gnome.ok()) << gnome.log();

    PlumoProgram plumo;
    const Desktop shell{"gnome-shell",
                        {"DISPLAY=" + gnome.xDisplay(), "XAUTHORITY=" + gnome.xAuthority(),
                         "-QT_QPA_PLATFORM", "XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=" + gnome.socket(),
                         "PULSE_SERVER=" + pulse.serverAddress()},
                        "[Plumo] Text delivery on Wayland: clipboard through the X11 CLIPBOARD of XWayland, "
                        "no paste (the text is "
                        "left on the clipboard).",
                        {},
                        [&] { return gnome.screenshot(); }};
    ASSERT_NO_FATAL_FAILURE(dictateOn(shell, pulse, gnome.clientRuntimeDir(), plumo));
}

// GNOME Shell without XWayland: no layer shell, and an overlay window would take the
// keyboard focus (the dictated text, the paste included, would go to it). Plumo shows
// no overlay there and says so; the field keeps the focus. (Nor is there a clipboard
// that other clients see: Plumo says that too.)
TEST(DesktopEndToEnd, GnomeShellNativeShowsNoOverlayWindow) {
    application();
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    ASSERT_TRUE(pulse.addSpeakersAndMicrophone(48000));
    GnomeShellServer gnome;
    ASSERT_TRUE(gnome.ok()) << gnome.log();

    PlumoProgram plumo;
    Desktop shell{
        "gnome-shell-native",
        {"-DISPLAY", "-QT_QPA_PLATFORM", "XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=" + gnome.socket(),
         "PULSE_SERVER=" + pulse.serverAddress()},
        "[Plumo] Text delivery on Wayland: clipboard through Qt's own (other windows may not see the "
        "text), no paste (the text is left on the clipboard).",
        "[Plumo] Recording overlay on Wayland: the compositor offers no layer shell, so no overlay is "
        "shown (a window would take the keyboard focus from the application the text is for).",
        [&] { return gnome.screenshot(); }};
    shell.overlayShown = false;
    shell.clipboardReachesOthers = false;
    ASSERT_NO_FATAL_FAILURE(dictateOn(shell, pulse, gnome.clientRuntimeDir(), plumo));
}

}  // namespace
}  // namespace plumo::test

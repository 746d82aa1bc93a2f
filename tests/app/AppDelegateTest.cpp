/*
 * Drives AppDelegate through test::ShellHarness, whose fakes stand in for the tray item, key
 * monitors, prompts, network, overlay, audio hardware and speech engines. The tests cover the
 * launch order of managers, tray item, menu, permission prompts and push-to-talk monitors; the
 * deferred update check; status icon redraws; the popup with and without a tray; push-to-talk key
 * handling; and quitting mid-recording. Much of the delegate's work is posted to the harness
 * scheduler, so tests call shell.scheduler.runUntilIdle() before checking deferred effects. Each
 * test builds its own shell, and the loops build a fresh shell per case.
 */
#include "ShellHarness.h"

#include "app/Popover.h"
#include "app/QuitSignals.h"
#include "app/StatusIcon.h"
#include "core/HotkeyManager.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "platform/BuildSettings.h"
#include "platform/Log.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseConnection.h"
#include "support/sound/PulseServer.h"
#include "update/UpdateManager.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <unistd.h>
#include <csignal>

#include <algorithm>

namespace plumo {
namespace {

using Answer = test::ModalAnswerer::Answer;

// How many pixels of the icon take `colour`.
int pixelsOf(const QIcon& icon, const QColor& colour) {
    // Renders at 18×15 with ratio 1 and converts to ARGB32 so that pixel() returns values that
    // compare with QColor::rgba(); only exact matches count, so anti-aliased edge pixels mixed
    // with another colour are left out.
    const QImage image = icon.pixmap(QSize(18, 15), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) == colour.rgba())
                ++count;
        }
    }
    return count;
}

// onMakeStatusItem runs while the tray item is being built, and whileShown runs during each modal
// prompt; together they record the order of the steps.
TEST(Launch, ManagersTrayAndMenuComeBeforeThePromptsAndTheKeyAfterThem) {
    test::ShellHarness shell;
    shell.microphone.current = MicrophoneAuthorizationStatus::denied;
    shell.accessibility.trusted = false;

    std::vector<std::string> steps;
    shell.onMakeStatusItem = [&] {
        AppDelegate& d = *shell.delegate;
        // Steps 2 to 7 are done when the tray item is built (step 8).
        EXPECT_TRUE(d.settingsManager() && d.updateManager() && d.transcriptionManager() &&
                    d.hotkeyManager());
        EXPECT_EQ(d.contextMenu(), nullptr);
        steps.push_back("status item");
    };
    // Two answers for the two prompts that a denied microphone and an untrusted accessibility
    // state raise, both "later", so nothing is granted.
    test::ModalAnswerer answerer({Answer::laterButton, Answer::laterButton});
    answerer.whileShown = [&](QWidget&) {
        AppDelegate& d = *shell.delegate;
        EXPECT_NE(d.popover(), nullptr);
        EXPECT_NE(d.contextMenu(), nullptr);
        // No key monitor and no key-down handler may exist while a prompt is up, so a held key
        // cannot start a recording behind it.
        EXPECT_EQ(shell.keyMonitors.installedCount(), 0u) << "push to talk armed before the prompts ended";
        EXPECT_EQ(d.hotkeyManager()->onKeyDown, nullptr);
        steps.push_back(answerer.shown.back());
    };

    AppDelegate& delegate = shell.launch();
    steps.push_back("returned");

    // The prompts run inside launch(), so "returned" comes last.
    EXPECT_EQ(steps, (std::vector<std::string>{"status item", "alert", "panel", "returned"}));
    // Armed with the key of an empty configuration, Right Ctrl.
    EXPECT_EQ(shell.keyMonitors.installedCount(), 2u);
    EXPECT_EQ(delegate.hotkeyManager()->modifier, HotkeyModifier::rightControl);
    // The icon follows the recording, and the key follows its setting.
    EXPECT_EQ(delegate.transcriptionManager()->isRecording.subscriberCount(), 1u);
    EXPECT_EQ(delegate.settingsManager()->hotkeyModifier.subscriberCount(), 1u);
    // Closing the popup, the only window, must not end the program.
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed() == false);
}

TEST(Launch, UpdateCheckStartsOnALaterTurnWithoutBeingAwaited) {
    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    // Launching went on without the check: no request yet, nothing in flight.
    EXPECT_TRUE(shell.network.requests.empty());
    EXPECT_EQ(delegate.updateManager()->status().kind, UpdateStatus::Kind::unknown);

    // The check is posted, so draining the queue starts it; the wait then allows up to 2000 ms for
    // its request to appear.
    shell.scheduler.runUntilIdle();
    test::processEventsUntil([&] { return !shell.network.requests.empty(); }, 2000);
    ASSERT_EQ(shell.network.requests.size(), 1u);
    EXPECT_EQ(shell.network.requests.front().path(), "/api/app/version");
}

TEST(Launch, ABuildThatNamesNoUpdateServerNeverAsksOne) {
    // Runs only in a build with no update base URL set and a built-in URL containing ".invalid";
    // any other build skips the test.
    if (*build::updateBaseURL != '\0' ||
        std::string(build::builtInUpdateBaseURL).find(".invalid") == std::string::npos)
        GTEST_SKIP() << "this build names an update server";
    test::ShellHarness shell;
    // Unsets the environment override so that the environment cannot supply a server either.
    qunsetenv("PLUMO_UPDATE_BASE_URL");
    AppDelegate& delegate = shell.launch();
    shell.scheduler.runUntilIdle();
    // This wait is expected to time out after 300 ms with no request; its result is deliberately
    // ignored.
    test::processEventsUntil([&] { return !shell.network.requests.empty(); }, 300);
    EXPECT_EQ(delegate.updateManager()->status().kind, UpdateStatus::Kind::checksOff);

    // "Check Now" asks again, with the same outcome.
    delegate.updateManager()->checkForUpdates();
    shell.scheduler.runUntilIdle();
    test::processEventsUntil([&] { return !shell.network.requests.empty(); }, 300);
    EXPECT_TRUE(shell.network.requests.empty());
    EXPECT_EQ(delegate.updateManager()->status().kind, UpdateStatus::Kind::checksOff);
    // A check that never reaches a server records no check time.
    EXPECT_EQ(delegate.updateManager()->lastCheckedAt(), std::nullopt);
}

TEST(Launch, AllGrantedArmsTheKeyBeforeLaunchReturns) {
    test::ShellHarness shell;
    // An empty answer list: with the harness defaults no prompt may be shown at all.
    test::ModalAnswerer answerer({});
    shell.launch();
    EXPECT_TRUE(answerer.shown.empty());
    EXPECT_EQ(shell.keyMonitors.installedCount(), 2u);
}

TEST(Launch, UndecidedMicrophoneLeavesTheKeyUnarmedUntilAnswered) {
    test::ShellHarness shell;
    // An undecided microphone defers arming until the permission request is answered.
    shell.microphone.current = MicrophoneAuthorizationStatus::notDetermined;
    AppDelegate& delegate = shell.launch();
    EXPECT_EQ(shell.keyMonitors.installedCount(), 0u);
    // Only the icon's: the key follows its setting once it is armed.
    EXPECT_EQ(delegate.transcriptionManager()->isRecording.subscriberCount(), 1u);
    // Zero subscribers: the setting is not watched until the key is armed.
    EXPECT_EQ(delegate.settingsManager()->hotkeyModifier.subscriberCount(), 0u);

    // The key is changed before the chain ends: arming takes the value current then.
    delegate.settingsManager()->hotkeyModifier.set(HotkeyModifier::rightAlt);
    EXPECT_EQ(shell.keyMonitors.installedCount(), 0u);

    // Granting completes the chain on the queue, and arming reads the setting at that point, so
    // rightAlt wins over the default.
    shell.microphone.answer(true);
    shell.scheduler.runUntilIdle();
    EXPECT_EQ(shell.keyMonitors.installedCount(), 2u);
    EXPECT_EQ(delegate.hotkeyManager()->modifier, HotkeyModifier::rightAlt);
    // The icon follows the recording, and the key follows its setting.
    EXPECT_EQ(delegate.transcriptionManager()->isRecording.subscriberCount(), 1u);
    EXPECT_EQ(delegate.settingsManager()->hotkeyModifier.subscriberCount(), 1u);
}

TEST(PushToTalk, ChangingTheKeyRearmsTheMonitorsWithTheNewKey) {
    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    // Only log entries after this point belong to the re-arm.
    const std::size_t logBefore = shell.keyMonitors.log.size();

    // A held key left over from the old modifier would otherwise survive the change.
    delegate.hotkeyManager()->isHeld = true;
    delegate.settingsManager()->hotkeyModifier.set(HotkeyModifier::leftControl);

    EXPECT_EQ(delegate.hotkeyManager()->modifier, HotkeyModifier::leftControl);
    EXPECT_FALSE(delegate.hotkeyManager()->isHeld);
    // Both monitors removed, then both installed again, synchronously.
    std::vector<std::string> rearm(shell.keyMonitors.log.begin() + static_cast<std::ptrdiff_t>(logBefore),
                                   shell.keyMonitors.log.end());
    // All four entries come from the set() call alone, with no queue run: removal first, then
    // global, then local.
    ASSERT_EQ(rearm.size(), 4u);
    EXPECT_EQ(rearm[0].rfind("remove:", 0), 0u);
    EXPECT_EQ(rearm[1].rfind("remove:", 0), 0u);
    EXPECT_EQ(rearm[2].rfind("global:", 0), 0u);
    EXPECT_EQ(rearm[3].rfind("local:", 0), 0u);
    EXPECT_EQ(shell.keyMonitors.installedCount(), 2u);
}

TEST(StatusItem, IconFollowsTheRecordingStateOnALaterTurn) {
    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    // images collects every icon the tray is given; the first one comes from launch.
    ASSERT_FALSE(shell.statusItem->images.empty());
    // The icon the tray shows is seen on a dark panel and on a light one.
    for (const QColor panel : {QColor(0x20, 0x20, 0x20), QColor(0xEE, 0xEE, 0xEC)})
        EXPECT_GT(test::pixelsStandingOut(shell.statusItem->images.front(), panel), 25)
            << panel.name().toStdString();
    // The idle icon contains no exact red pixel.
    EXPECT_EQ(pixelsOf(shell.statusItem->images.front(), systemRed), 0);

    // The subscription's first value (false) redraws the icon once, on the queue.
    const std::size_t before = shell.statusItem->images.size();
    shell.scheduler.runUntilIdle();
    // The subscription's first value produces exactly one redraw, and only once the queue runs.
    EXPECT_EQ(shell.statusItem->images.size(), before + 1);

    delegate.transcriptionManager()->isRecording.set(true);
    // set(true) adds no image by itself; the redraw waits for the queue.
    EXPECT_EQ(shell.statusItem->images.size(), before + 1) << "never in the publisher's stack";
    shell.scheduler.runUntilIdle();
    // More than 10 red pixels mark the recording icon.
    EXPECT_GT(pixelsOf(shell.statusItem->images.back(), systemRed), 10);

    delegate.transcriptionManager()->isRecording.set(false);
    shell.scheduler.runUntilIdle();
    EXPECT_EQ(pixelsOf(shell.statusItem->images.back(), systemRed), 0);
    // Back to idle: no red, and the light icon colour is present again.
    EXPECT_GT(pixelsOf(shell.statusItem->images.back(), statusIconLight), 10);
}

TEST(StatusItem, LeftClickTogglesThePopupRightClickShowsTheQuitMenu) {
    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    Popover& popover = *delegate.popover();

    // The popup opens at Popover::placement computed from the item's rectangle and the screen's
    // available area.
    shell.statusItem->click(StatusItem::Click::left);
    EXPECT_TRUE(popover.isShown());
    EXPECT_EQ(popover.pos(), Popover::placement(shell.statusItem->place, Popover::contentSize,
                                                popover.screen()->availableGeometry()));
    shell.statusItem->click(StatusItem::Click::left);
    EXPECT_FALSE(popover.isShown());

    // A right click shows the context menu and leaves the popup closed.
    shell.statusItem->click(StatusItem::Click::right);
    EXPECT_EQ(shell.statusItem->menusShown, 1);
    EXPECT_FALSE(popover.isShown());
    ASSERT_EQ(shell.statusItem->lastMenu, delegate.contextMenu());
    const auto actions = delegate.contextMenu()->actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions.front()->text(), "Quit Plumo");
    // The menu holds one action, Quit, with Ctrl+Q.
    EXPECT_EQ(actions.front()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // After the menu, a left click opens the popup again.
    shell.statusItem->click(StatusItem::Click::left);
    EXPECT_TRUE(popover.isShown());

    // The harness counts terminations instead of ending the process.
    actions.front()->trigger();
    EXPECT_EQ(shell.terminations, 1);
}

TEST(StatusItem, WithoutATrayTheWindowStaysReachable) {
    test::ShellHarness shell;
    // With no tray host, launch shows the popup as an ordinary window and logs that there is no
    // tray.
    shell.trayHosted = false;
    std::vector<std::string> lines;
    // The sink writes into the local vector; it is reset before the assertions so that later log
    // lines never reach it.
    setLogSink([&](std::string_view, std::string_view line) { lines.emplace_back(line); });
    AppDelegate& delegate = shell.launch();
    shell.scheduler.runUntilIdle();
    setLogSink({});
    Popover& popover = *delegate.popover();
    EXPECT_TRUE(popover.isShown());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find("No system tray"), std::string::npos);
    // An ordinary window: a click elsewhere does not close it.
    EXPECT_TRUE(popover.isWindowMode());
    // A window without Qt::Popup is not closed by a click outside it.
    EXPECT_FALSE(popover.windowFlags().testFlag(Qt::Popup));

    // Closed with its close button, it comes back when Plumo is started again.
    popover.close();
    // Closing completes asynchronously, so the test waits until the window is hidden.
    ASSERT_TRUE(test::processEventsUntil([&] { return !popover.isVisible(); }));
    // A second start brings the window back, still in window mode.
    delegate.showFromAnotherStart();
    EXPECT_TRUE(popover.isShown());
    EXPECT_TRUE(popover.isWindowMode());
    popover.performClose();
    test::processEventsUntil([&] { return !popover.isVisible(); });
}

// Without a tray (GNOME Shell, Sway without a bar's tray) there is no tray menu:
// the window itself says that closing it keeps Plumo running and how to bring it
// back, and offers "Quit Plumo" at its bottom. With a tray the popup has neither.
TEST(StatusItem, WithoutATrayTheWindowOffersQuitAndSaysHowToComeBack) {
    for (const bool hosted : {false, true}) {
        SCOPED_TRACE(hosted ? "tray" : "no tray");
        test::ShellHarness shell;
        shell.trayHosted = hosted;
        AppDelegate& delegate = shell.launch();
        shell.scheduler.runUntilIdle();
        Popover& popover = *delegate.popover();
        // With a tray the popup has to be opened by a click; without one, launch has already shown
        // it.
        if (hosted)
            delegate.statusItemClicked(StatusItem::Click::left);
        ASSERT_TRUE(test::processEventsUntil([&] { return popover.isVisible(); }));
        auto* quit = popover.findChild<QPushButton*>(QStringLiteral("quitButton"));
        auto* hint = popover.findChild<QLabel*>(QStringLiteral("windowFooterText"));
        ASSERT_NE(quit, nullptr);
        ASSERT_NE(hint, nullptr);
        EXPECT_EQ(quit->isVisible(), !hosted);
        EXPECT_EQ(hint->isVisible(), !hosted);
        if (hosted)
            continue;
        EXPECT_EQ(quit->text(), QStringLiteral("Quit Plumo"));
        EXPECT_EQ(
            hint->text(),
            QStringLiteral("Closing this window keeps Plumo running. Start Plumo again to bring it back."));
        // Below the tabs, whole: the popup's content keeps its own size above it.
        EXPECT_EQ(delegate.menuBarView()->geometry().height(), Popover::contentSize.height());
        EXPECT_GE(quit->mapTo(&popover, QPoint(0, 0)).y(), Popover::contentSize.height());
        EXPECT_LE(quit->mapTo(&popover, QPoint(0, quit->height())).y(), popover.height());
        // High-ratio screens save under a separate name ending in @2x.
        test::saveScreenshot(popover,
                             qApp->devicePixelRatio() > 1 ? "window-without-tray@2x" : "window-without-tray");
        QTest::mouseClick(quit, Qt::LeftButton);
        EXPECT_EQ(shell.terminations, 1);
    }
}

// A paste held back because Plumo's own window had the keyboard reaches the popup
// with the text it belongs to.
TEST(StatusItem, AHeldBackPasteIsToldToThePopup) {
    test::ShellHarness shell;
    Signal<> heldBack;
    // Builds the delegate by hand instead of calling launch() so that the pasteHeldBack signal can
    // be placed in its dependencies; launching is then finished directly.
    shell.delegate = std::make_unique<AppDelegate>([&] {
        auto deps = shell.dependencies();
        deps.pasteHeldBack = &heldBack;
        return deps;
    }());
    shell.delegate->applicationDidFinishLaunching();
    shell.scheduler.runUntilIdle();
    shell.delegate->transcriptionManager()->transcribedText.set("hello world");
    // Before the signal arrives, no held-back paste is shown.
    EXPECT_EQ(shell.delegate->menuBarView()->state().pasteHeldBack(), std::nullopt);
    // The signal carries no text; the view takes the transcription current at that moment.
    heldBack.send();
    EXPECT_EQ(shell.delegate->menuBarView()->state().pasteHeldBack(),
              std::optional<std::string>("hello world"));
}

// Without a tray the window is on screen before the prompts, which stand in front of
// it as its dialogs (a compositor stacks a dialog over its parent only), in its
// dark look; with a tray they stand on their own.
TEST(StatusItem, WithoutATrayThePromptsStandInFrontOfTheWindow) {
    for (const bool hosted : {false, true}) {
        SCOPED_TRACE(hosted ? "tray" : "no tray");
        test::ShellHarness shell;
        shell.trayHosted = hosted;
        shell.microphone.current = MicrophoneAuthorizationStatus::denied;
        shell.accessibility.trusted = false;
        test::ModalAnswerer answerer({Answer::laterButton, Answer::laterButton});
        answerer.whileShown = [&](QWidget& prompt) {
            Popover* window = shell.delegate->popover();
            ASSERT_NE(window, nullptr);
            if (hosted) {
                // With a tray, each prompt is a top-level window with no parent.
                EXPECT_EQ(prompt.parentWidget(), nullptr);
            } else {
                EXPECT_TRUE(window->isVisible()) << answerer.shown.back() << " came before the window";
                EXPECT_EQ(prompt.parentWidget(), window) << answerer.shown.back();
            }
            // Lightness below 60 means the prompt uses the dark palette in both cases.
            EXPECT_LT(prompt.palette().color(QPalette::Window).lightness(), 60) << answerer.shown.back();
        };
        AppDelegate& delegate = shell.launch();
        EXPECT_EQ(answerer.shown, (std::vector<std::string>{"alert", "panel"}));
        // Only the no-tray case leaves the window open; closing it keeps it out of the next
        // iteration.
        if (delegate.popover()->isVisible()) {
            delegate.popover()->performClose();
            test::processEventsUntil([&] { return !delegate.popover()->isVisible(); });
        }
    }
}

TEST(StatusItem, AnotherStartOpensThePopupUnderTheItem) {
    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    Popover& popover = *delegate.popover();
    // With a tray, another start opens the anchored popup, not a window.
    delegate.showFromAnotherStart();
    EXPECT_TRUE(popover.isShown());
    EXPECT_FALSE(popover.isWindowMode());
    EXPECT_EQ(popover.pos(), Popover::placement(shell.statusItem->place, Popover::contentSize,
                                                popover.screen()->availableGeometry()));
    // Already open: it stays open.
    delegate.showFromAnotherStart();
    // A second request while the popup is open leaves it open instead of toggling it.
    EXPECT_TRUE(popover.isShown());
    popover.performClose();
    test::processEventsUntil([&] { return !popover.isVisible(); });
}

TEST(StatusItem, RightClickOnTheItemWhileThePopupIsOpenOpensTheMenuInOneClick) {
    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    Popover& popover = *delegate.popover();

    // The open popup takes the press on the item (the tray never sees it).
    const struct {
        const char* what;
        Qt::MouseButton button;
        QPoint where;
        int menus;
    } cases[] = {
        {"right click on the item", Qt::RightButton, shell.statusItem->place.center(), 1},
        {"right click elsewhere", Qt::RightButton, QPoint(100, 500), 0},
        {"left click on the item", Qt::LeftButton, shell.statusItem->place.center(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shell.statusItem->click(StatusItem::Click::left);
        // The test waits until the popup is shown and its fade has finished before pressing.
        ASSERT_TRUE(test::processEventsUntil([&] { return popover.isShown() && !popover.isFading(); }));
        shell.statusItem->menusShown = 0;
        // The local position comes from the global point, as the popup would see a press landing
        // over the tray item.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(popover.mapFromGlobal(c.where)), QPointF(c.where),
                          c.button, c.button, Qt::NoModifier);
        QApplication::sendEvent(&popover, &press);
        ASSERT_TRUE(test::processEventsUntil([&] { return !popover.isVisible(); }));
        EXPECT_EQ(shell.statusItem->menusShown, c.menus);
        if (c.menus > 0) {
            EXPECT_EQ(shell.statusItem->lastMenu, delegate.contextMenu());
        }
        // The predicate is never true, so this always waits fadeOutMs + 200 ms, letting the reopen
        // guard expire before the next case's left click.
        test::processEventsUntil([] { return false; }, Popover::fadeOutMs + 200);  // past the reopen guard
    }
}

}  // namespace
}  // namespace plumo

namespace plumo {
namespace {

// A launched shell whose dictation core can record at once.
struct RecordingShell : test::ShellHarness {
    AppDelegate& start() {
        // The model is created before launch so that it is ready once the queue has run.
        makeShippedModel();
        AppDelegate& d = launch();
        scheduler.runUntilIdle();
        EXPECT_EQ(d.transcriptionManager()->modelState(), TranscriptionManager::ModelState::ready());
        return d;
    }
    int starts() const {
        // Each recording start shows the overlay with "recording", so the count of those calls is
        // the number of starts.
        return static_cast<int>(std::count(overlay.calls.begin(), overlay.calls.end(), "recording"));
    }
};

// The key of an empty configuration.
constexpr std::uint64_t defaultKeyDown = modifier_flags::control | modifier_flags::rightControl;
// Right Alt held: the generic alt flag plus the right-side flag, built the same way as
// defaultKeyDown is for control.
constexpr std::uint64_t rightOptionDown = modifier_flags::alt | modifier_flags::rightAlt;

TEST(PushToTalk, HoldingTheKeyRecordsAndReleasingStops) {
    RecordingShell shell;
    AppDelegate& delegate = shell.start();
    // sendGlobal reports the current modifier flags; 0 means every modifier is released.
    shell.keyMonitors.sendGlobal(defaultKeyDown);
    EXPECT_TRUE(delegate.transcriptionManager()->isRecording());
    shell.keyMonitors.sendGlobal(0);
    EXPECT_FALSE(delegate.transcriptionManager()->isRecording());
    EXPECT_EQ(shell.starts(), 1);
}

TEST(PushToTalk, KeyDuringAButtonRecordingOnlyStopsIt) {
    RecordingShell shell;
    AppDelegate& delegate = shell.start();
    delegate.transcriptionManager()->startRecording();  // the record button
    ASSERT_TRUE(delegate.transcriptionManager()->isRecording())
        << describe(delegate.transcriptionManager()->problem());

    shell.keyMonitors.sendGlobal(defaultKeyDown);
    // Pressing the key while a button recording is running starts nothing new; releasing it then
    // stops that recording.
    EXPECT_EQ(shell.starts(), 1) << "the press must not restart the recording";
    shell.keyMonitors.sendGlobal(0);
    EXPECT_FALSE(delegate.transcriptionManager()->isRecording());
}

// Right Ctrl+C copies; it does not dictate. The recording the press started is
// dropped at C (nothing transcribed), and the release then stops nothing. A
// recording begun with the button is the user's: a shortcut typed meanwhile leaves
// it running.
TEST(PushToTalk, AShortcutWithTheKeyDiscardsTheRecordingItsPressStarted) {
    RecordingShell shell;
    AppDelegate& delegate = shell.start();
    TranscriptionManager& manager = *delegate.transcriptionManager();

    shell.keyMonitors.sendGlobal(defaultKeyDown);
    ASSERT_TRUE(manager.isRecording());
    // Another key is pressed while the modifier is held, making it a shortcut such as Right
    // Ctrl+C.
    shell.keyMonitors.sendGlobalOtherKey(defaultKeyDown);
    EXPECT_FALSE(manager.isRecording());
    // The overlay was shown for the press and hidden at the shortcut.
    EXPECT_EQ(shell.overlay.calls, (std::vector<std::string>{"recording", "hide"}));
    shell.keyMonitors.sendGlobal(0);
    shell.scheduler.runUntilIdle();
    EXPECT_FALSE(manager.isTranscribing());
    EXPECT_EQ(manager.problem(), std::nullopt);
    // The speech engine received no call, so nothing was transcribed.
    EXPECT_TRUE(shell.speechEngines.created.back()->calls.empty());

    shell.overlay.calls.clear();
    manager.startRecording();  // the record button
    shell.keyMonitors.sendGlobal(defaultKeyDown);
    shell.keyMonitors.sendGlobalOtherKey(defaultKeyDown);
    shell.keyMonitors.sendGlobal(0);
    EXPECT_TRUE(manager.isRecording()) << "the shortcut leaves the button's recording alone";
    // Only the button's start reached the overlay; the key press added nothing.
    EXPECT_EQ(shell.overlay.calls, std::vector<std::string>{"recording"});
    manager.stopRecording();
}

TEST(PushToTalk, ChangingTheKeyWhileRecordingStopsFirstAndRetiresTheOldKey) {
    RecordingShell shell;
    AppDelegate& delegate = shell.start();
    shell.keyMonitors.sendGlobal(defaultKeyDown);
    ASSERT_TRUE(delegate.transcriptionManager()->isRecording());

    delegate.settingsManager()->hotkeyModifier.set(HotkeyModifier::rightAlt);
    // Setting a new key while recording stops the recording first.
    EXPECT_FALSE(delegate.transcriptionManager()->isRecording());

    shell.keyMonitors.sendGlobal(0);
    shell.keyMonitors.sendGlobal(defaultKeyDown);
    // The old modifier no longer triggers anything; only rightOptionDown starts a recording.
    EXPECT_FALSE(delegate.transcriptionManager()->isRecording()) << "the old key starts nothing";
    shell.keyMonitors.sendGlobal(0);
    shell.keyMonitors.sendGlobal(rightOptionDown);
    EXPECT_TRUE(delegate.transcriptionManager()->isRecording());
    shell.keyMonitors.sendGlobal(0);
}

// Quitting mid-recording, by each way out of the process: the output the
// recording muted is given back, the recording is dropped, not transcribed.
TEST(Quit, EveryWayOutRestoresTheOutputTheRecordingMuted) {
    enum class Route { menu, shortcut, eventLoopQuit, signal };
    const struct {
        const char* what;
        Route route;
        // The number of terminations the harness should count for this route; the event-loop route
        // expects 0.
        int terminations;
    } routes[] = {
        {"Quit Plumo in the menu", Route::menu, 1},
        {"Ctrl+Q in the popup", Route::shortcut, 1},
        {"the event loop told to quit (session end)", Route::eventLoopQuit, 0},
        {"SIGTERM", Route::signal, 1},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.what);
        RecordingShell shell;
        FakeAudioHardware::Device speakers;
        speakers.hasInput = false;
        // Device 3 is an output-only device made the default output, so the recording mutes it.
        shell.audioHardware.devices[3] = speakers;
        shell.audioHardware.defaultOutput = {0, 3};
        AppDelegate& delegate = shell.start();
        // QuitSignals routes the caught signal to quitApp; ok() must hold, or the SIGTERM route
        // would kill the test.
        QuitSignals quitSignals([&](int) { delegate.quitApp(); });
        ASSERT_TRUE(quitSignals.ok());

        delegate.transcriptionManager()->startRecording();
        ASSERT_TRUE(delegate.transcriptionManager()->isRecording());
        ASSERT_TRUE(shell.audioHardware.devices[3].muted.value);

        switch (r.route) {
            case Route::menu:
                delegate.contextMenu()->actions().front()->trigger();
                break;
            case Route::shortcut:
                shell.statusItem->click(StatusItem::Click::left);
                // The popup must be the active popup widget so that the key click reaches its
                // shortcut.
                ASSERT_EQ(QApplication::activePopupWidget(), delegate.popover());
                QTest::keyClick(delegate.popover(), Qt::Key_Q, Qt::ControlModifier);
                break;
            case Route::eventLoopQuit:
                // The queued quit runs inside exec(), so exec() returns after one turn, as it
                // would when a session ends.
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
                QApplication::exec();
                break;
            case Route::signal:
                ::raise(SIGTERM);
                test::processEventsUntil([&] { return shell.terminations > 0; });
                break;
        }
        EXPECT_EQ(shell.terminations, r.terminations);
        EXPECT_FALSE(shell.audioHardware.devices[3].muted.value);
        EXPECT_FALSE(delegate.transcriptionManager()->isRecording());
        // Runs any work still posted, so a deferred transcription would be visible in the engine's
        // calls.
        shell.scheduler.runUntilIdle();
        ASSERT_FALSE(shell.speechEngines.created.empty());
        EXPECT_TRUE(shell.speechEngines.created.back()->calls.empty())
            << "nothing is transcribed on the way out";
        // Hides the popup opened by the shortcut case before the next shell is built.
        delegate.popover()->hide();
    }
}

TEST(Quit, AnOutputMutedBeforeTheRecordingStaysMuted) {
    RecordingShell shell;
    FakeAudioHardware::Device speakers;
    speakers.hasInput = false;
    // The device starts out muted, so quitting must not unmute it.
    speakers.muted = {0, true};
    shell.audioHardware.devices[3] = speakers;
    shell.audioHardware.defaultOutput = {0, 3};
    AppDelegate& delegate = shell.start();
    delegate.transcriptionManager()->startRecording();
    delegate.quitApp();
    EXPECT_TRUE(shell.audioHardware.devices[3].muted.value);
    EXPECT_EQ(shell.terminations, 1);
}

// The same on a real sound server: the sink muted for the recording is unmuted
// when a termination signal ends Plumo.
TEST(Quit, SigtermUnmutesTheRealSinkTheRecordingMuted) {
    test::PulseServer pulse;
    if (!pulse.ok())
        GTEST_SKIP() << "no PulseAudio daemon";
    // A null sink made the default sink gives the recording something real to mute.
    ASSERT_GE(pulse.addNullSink("speakers"), 0);
    pulse.setDefaultSink("speakers");
    auto connection = std::make_shared<PulseConnection>("quit-test");
    PulseAudioHardware hardware(connection);

    RecordingShell shell;
    // Uses the hardware backed by the real server in place of the fake; it must be set before
    // start().
    shell.realAudioHardware = &hardware;
    AppDelegate& delegate = shell.start();
    QuitSignals quitSignals([&](int) { delegate.quitApp(); });

    const auto sinkMuted = [&] {
        // The test looks for "yes" or "no" in the output of pactl get-sink-mute.
        std::string out;
        pulse.pactl({"get-sink-mute", "speakers"}, &out);
        return out;
    };
    ASSERT_NE(sinkMuted().find("no"), std::string::npos) << sinkMuted();
    delegate.transcriptionManager()->startRecording();
    ASSERT_TRUE(delegate.transcriptionManager()->isRecording());
    ASSERT_NE(sinkMuted().find("yes"), std::string::npos) << sinkMuted();

    ::kill(::getpid(), SIGTERM);
    // The wait's result is asserted, so a SIGTERM that is never handled fails here instead of
    // hanging the check below.
    ASSERT_TRUE(test::processEventsUntil([&] { return shell.terminations > 0; }));
    EXPECT_NE(sinkMuted().find("no"), std::string::npos) << sinkMuted();
}

// The menu Plumo draws for a tray that has no menus of its own is as dark as the
// popup, not a light island beside it.
TEST(StatusItem, TheQuitMenuIsDrawnInThePopupsDarkLook) {
    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    QMenu* menu = delegate.contextMenu();
    ASSERT_NE(menu, nullptr);
    // Sizes the menu before grabbing so that the image covers its whole area.
    menu->adjustSize();
    const QImage look = menu->grab().toImage();
    // Samples the middle column 3 pixels above the bottom edge; a grey level under 80 counts as
    // dark.
    EXPECT_LT(qGray(look.pixel(look.width() / 2, look.height() - 3)), 80);
    test::saveScreenshot(*menu, "tray-menu");
}

}  // namespace
}  // namespace plumo

#include "ShellHarness.h"

#include "app/Popover.h"
#include "app/StatusIcon.h"
#include "core/HotkeyManager.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "platform/BuildSettings.h"
#include "platform/Log.h"
#include "update/UpdateManager.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QScreen>

#include <algorithm>

namespace plumo {
namespace {

using Answer = test::ModalAnswerer::Answer;

QRgb inkColour(const QIcon& icon) {
    const QImage image = icon.pixmap(QSize(18, 15), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) == 255)
                return image.pixel(x, y) & 0xFFFFFF;
        }
    }
    return 0;
}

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
    test::ModalAnswerer answerer({Answer::laterButton, Answer::laterButton});
    answerer.whileShown = [&](QWidget&) {
        AppDelegate& d = *shell.delegate;
        EXPECT_NE(d.popover(), nullptr);
        EXPECT_NE(d.contextMenu(), nullptr);
        EXPECT_EQ(shell.keyMonitors.installedCount(), 0u) << "push to talk armed before the prompts ended";
        EXPECT_EQ(d.hotkeyManager()->onKeyDown, nullptr);
        steps.push_back(answerer.shown.back());
    };

    AppDelegate& delegate = shell.launch();
    steps.push_back("returned");

    EXPECT_EQ(steps, (std::vector<std::string>{"status item", "alert", "panel", "returned"}));
    // Armed with the key of an empty configuration, Right Ctrl.
    EXPECT_EQ(shell.keyMonitors.installedCount(), 2u);
    EXPECT_EQ(delegate.hotkeyManager()->modifier, HotkeyModifier::rightControl);
    EXPECT_EQ(delegate.subscriptionCount(), 2u);
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed() == false);
}

TEST(Launch, UpdateCheckStartsOnALaterTurnWithoutBeingAwaited) {
    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    // Launching went on without the check: no request yet, nothing in flight.
    EXPECT_TRUE(shell.network.requests.empty());
    EXPECT_EQ(delegate.updateManager()->status().kind, UpdateStatus::Kind::unknown);

    shell.scheduler.runUntilIdle();
    test::processEventsUntil([&] { return !shell.network.requests.empty(); }, 2000);
    ASSERT_EQ(shell.network.requests.size(), 1u);
    EXPECT_EQ(shell.network.requests.front().path(), "/api/app/version");
}

TEST(Launch, ABuildThatNamesNoUpdateServerNeverAsksOne) {
    if (*build::updateBaseURL != '\0' ||
        std::string(build::builtInUpdateBaseURL).find(".invalid") == std::string::npos)
        GTEST_SKIP() << "this build names an update server";
    test::ShellHarness shell;
    qunsetenv("PLUMO_UPDATE_BASE_URL");
    AppDelegate& delegate = shell.launch();
    shell.scheduler.runUntilIdle();
    test::processEventsUntil([&] { return !shell.network.requests.empty(); }, 300);
    EXPECT_EQ(delegate.updateManager()->status().kind, UpdateStatus::Kind::checksOff);

    // "Check Now" asks again, with the same outcome.
    delegate.updateManager()->checkForUpdates();
    shell.scheduler.runUntilIdle();
    test::processEventsUntil([&] { return !shell.network.requests.empty(); }, 300);
    EXPECT_TRUE(shell.network.requests.empty());
    EXPECT_EQ(delegate.updateManager()->status().kind, UpdateStatus::Kind::checksOff);
    EXPECT_EQ(delegate.updateManager()->lastCheckedAt(), std::nullopt);
}

TEST(Launch, AllGrantedArmsTheKeyBeforeLaunchReturns) {
    test::ShellHarness shell;
    test::ModalAnswerer answerer({});
    shell.launch();
    EXPECT_TRUE(answerer.shown.empty());
    EXPECT_EQ(shell.keyMonitors.installedCount(), 2u);
}

TEST(Launch, UndecidedMicrophoneLeavesTheKeyUnarmedUntilAnswered) {
    test::ShellHarness shell;
    shell.microphone.current = MicrophoneAuthorizationStatus::notDetermined;
    AppDelegate& delegate = shell.launch();
    EXPECT_EQ(shell.keyMonitors.installedCount(), 0u);
    EXPECT_EQ(delegate.subscriptionCount(), 1u);

    // The key is changed before the chain ends: arming takes the value current then.
    delegate.settingsManager()->hotkeyModifier.set(HotkeyModifier::rightOption);
    EXPECT_EQ(shell.keyMonitors.installedCount(), 0u);

    shell.microphone.answer(true);
    shell.scheduler.runUntilIdle();
    EXPECT_EQ(shell.keyMonitors.installedCount(), 2u);
    EXPECT_EQ(delegate.hotkeyManager()->modifier, HotkeyModifier::rightOption);
    EXPECT_EQ(delegate.subscriptionCount(), 2u);
}

TEST(PushToTalk, ChangingTheKeyRearmsTheMonitorsWithTheNewKey) {
    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    const std::size_t logBefore = shell.keyMonitors.log.size();

    delegate.hotkeyManager()->isHeld = true;
    delegate.settingsManager()->hotkeyModifier.set(HotkeyModifier::leftControl);

    EXPECT_EQ(delegate.hotkeyManager()->modifier, HotkeyModifier::leftControl);
    EXPECT_FALSE(delegate.hotkeyManager()->isHeld);
    // Both monitors removed, then both installed again, synchronously.
    std::vector<std::string> rearm(shell.keyMonitors.log.begin() + static_cast<std::ptrdiff_t>(logBefore),
                                   shell.keyMonitors.log.end());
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
    ASSERT_FALSE(shell.statusItem->images.empty());
    const QRgb idle = inkColour(shell.statusItem->images.front());
    EXPECT_EQ(idle, panelTextColour().rgb() & 0xFFFFFF);

    // The subscription's first value (false) redraws the icon once, on the queue.
    const std::size_t before = shell.statusItem->images.size();
    shell.scheduler.runUntilIdle();
    EXPECT_EQ(shell.statusItem->images.size(), before + 1);

    delegate.transcriptionManager()->isRecording.set(true);
    EXPECT_EQ(shell.statusItem->images.size(), before + 1) << "never in the publisher's stack";
    shell.scheduler.runUntilIdle();
    EXPECT_EQ(inkColour(shell.statusItem->images.back()), systemRed.rgb() & 0xFFFFFF);

    delegate.transcriptionManager()->isRecording.set(false);
    shell.scheduler.runUntilIdle();
    EXPECT_EQ(inkColour(shell.statusItem->images.back()), idle);
}

TEST(StatusItem, LeftClickTogglesThePopupRightClickShowsTheQuitMenu) {
    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    Popover& popover = *delegate.popover();

    shell.statusItem->click(StatusItem::Click::left);
    EXPECT_TRUE(popover.isShown());
    EXPECT_EQ(popover.pos(), Popover::placement(shell.statusItem->place, Popover::contentSize,
                                                popover.screen()->availableGeometry()));
    shell.statusItem->click(StatusItem::Click::left);
    EXPECT_FALSE(popover.isShown());

    shell.statusItem->click(StatusItem::Click::right);
    EXPECT_EQ(shell.statusItem->menusShown, 1);
    EXPECT_FALSE(popover.isShown());
    ASSERT_EQ(shell.statusItem->lastMenu, delegate.contextMenu());
    const auto actions = delegate.contextMenu()->actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions.front()->text(), "Quit Plumo");
    EXPECT_EQ(actions.front()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // After the menu, a left click opens the popup again.
    shell.statusItem->click(StatusItem::Click::left);
    EXPECT_TRUE(popover.isShown());

    actions.front()->trigger();
    EXPECT_EQ(shell.terminations, 1);
}

TEST(StatusItem, WithoutATrayThePopupOpensOnceAndTheLogSaysWhy) {
    test::ShellHarness shell;
    shell.trayHosted = false;
    std::vector<std::string> lines;
    setLogSink([&](std::string_view, std::string_view line) { lines.emplace_back(line); });
    AppDelegate& delegate = shell.launch();
    shell.scheduler.runUntilIdle();
    setLogSink({});
    EXPECT_TRUE(delegate.popover()->isShown());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find("No system tray"), std::string::npos);
    delegate.popover()->performClose();
}

}  // namespace
}  // namespace plumo

namespace plumo {
namespace {

// A launched shell whose dictation core can record at once.
struct RecordingShell : test::ShellHarness {
    AppDelegate& start() {
        makeShippedModel();
        AppDelegate& d = launch();
        scheduler.runUntilIdle();
        EXPECT_EQ(d.transcriptionManager()->modelState(), TranscriptionManager::ModelState::ready());
        return d;
    }
    int starts() const {
        return static_cast<int>(std::count(overlay.calls.begin(), overlay.calls.end(), "recording"));
    }
};

// The key of an empty configuration.
constexpr std::uint64_t defaultKeyDown = modifier_flags::control | modifier_flags::rightControl;
constexpr std::uint64_t rightOptionDown = modifier_flags::option | modifier_flags::rightOption;

TEST(PushToTalk, HoldingTheKeyRecordsAndReleasingStops) {
    RecordingShell shell;
    AppDelegate& delegate = shell.start();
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
        << delegate.transcriptionManager()->errorMessage().value_or("");

    shell.keyMonitors.sendGlobal(defaultKeyDown);
    EXPECT_EQ(shell.starts(), 1) << "the press must not restart the recording";
    shell.keyMonitors.sendGlobal(0);
    EXPECT_FALSE(delegate.transcriptionManager()->isRecording());
}

TEST(PushToTalk, ChangingTheKeyWhileRecordingStopsFirstAndRetiresTheOldKey) {
    RecordingShell shell;
    AppDelegate& delegate = shell.start();
    shell.keyMonitors.sendGlobal(defaultKeyDown);
    ASSERT_TRUE(delegate.transcriptionManager()->isRecording());

    delegate.settingsManager()->hotkeyModifier.set(HotkeyModifier::rightOption);
    EXPECT_FALSE(delegate.transcriptionManager()->isRecording());

    shell.keyMonitors.sendGlobal(0);
    shell.keyMonitors.sendGlobal(defaultKeyDown);
    EXPECT_FALSE(delegate.transcriptionManager()->isRecording()) << "the old key starts nothing";
    shell.keyMonitors.sendGlobal(0);
    shell.keyMonitors.sendGlobal(rightOptionDown);
    EXPECT_TRUE(delegate.transcriptionManager()->isRecording());
    shell.keyMonitors.sendGlobal(0);
}

}  // namespace
}  // namespace plumo

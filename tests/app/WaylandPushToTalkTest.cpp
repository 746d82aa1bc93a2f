#include "ShellHarness.h"

#include "core/HotkeyManager.h"
#include "core/TranscriptionManager.h"
#include "platform/input/EvdevKeyFlagsMonitor.h"
#include "platform/input/UdevKeyboardDevices.h"
#include "platform/wayland/WaylandAccessibilityTrust.h"
#include "support/LogCapture.h"
#include "support/input/PipeKeyboards.h"
#include "views/Buttons.h"

#include <gtest/gtest.h>

#include <QLabel>

#include <algorithm>

namespace plumo {
namespace {

using Answer = test::ModalAnswerer::Answer;

// A Wayland launch on this machine's real keyboards, through udev and the kernel.
// These machines have none (no /dev/input): the path of a user whose keyboards
// Plumo may not read. The panel says what is missing and the one step that grants
// it, push to talk stays off, and the record button still records.
TEST(WaylandLaunch, WithoutAReadableKeyboardThePanelExplainsAndTheRecordButtonStillWorks) {
    // The services outlive the harness, whose delegate lets go of them when it ends.
    UdevKeyboardDevices keyboards;
    EvdevKeyFlagsMonitor monitors(keyboards);
    // A way to type counts as present, so that the panel speaks of the keyboard alone.
    WaylandAccessibilityTrust trust([&] { return anyKeyboardReadable(keyboards); }, [] { return true; });
    test::ShellHarness shell;
    shell.makeShippedModel();
    test::LogCapture log;
    shell.realAccessibility = &trust;
    shell.realKeyMonitors = &monitors;
    const bool readable = anyKeyboardReadable(keyboards);

    QStringList panelTexts;
    test::ModalAnswerer answerer({Answer::laterButton});
    answerer.whileShown = [&](QWidget& prompt) {
        for (auto* label : prompt.findChildren<QLabel*>()) panelTexts << label->text();
        test::saveScreenshot(prompt, "wayland-launch-no-keyboard");
    };
    AppDelegate& delegate = shell.launch();
    shell.scheduler.runUntilIdle();

    if (readable) {
        // A machine whose keyboards Plumo may read: no panel, push to talk on.
        EXPECT_TRUE(answerer.shown.empty());
        EXPECT_TRUE(delegate.hotkeyManager()->globalFlagsMonitor().has_value());
        return;
    }
    ASSERT_EQ(answerer.shown, std::vector<std::string>{"panel"});
    EXPECT_TRUE(panelTexts.contains(QStringLiteral(
        "Plumo needs to read your keyboard to notice the push-to-talk key while you work in other windows. "
        "If Plumo came as a package, its input rule is already installed: log out and in again, or unplug "
        "and plug in the keyboard. If you built Plumo from source, run \"sudo "
        "scripts/install-input-rule.sh\" "
        "in its source folder, then log out and in again.")))
        << panelTexts.join(QStringLiteral(" | ")).toStdString();

    // Push to talk is off: the platform refused the global monitor, and said why.
    EXPECT_FALSE(delegate.hotkeyManager()->globalFlagsMonitor().has_value());
    EXPECT_NE(delegate.hotkeyManager()->onKeyDown, nullptr) << "the launch still armed what it could";
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("push to talk is off") != l.npos; }),
              1);

    // The record button is on and records.
    ASSERT_EQ(delegate.transcriptionManager()->modelState(), TranscriptionManager::ModelState::ready());
    auto* record = delegate.menuBarView()->findChild<GlassButton*>(QStringLiteral("recordButton"));
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->isEnabled());
    record->click();
    EXPECT_TRUE(delegate.transcriptionManager()->isRecording())
        << describe(delegate.transcriptionManager()->problem());
    record->click();
    EXPECT_FALSE(delegate.transcriptionManager()->isRecording());
}

// The whole road on Wayland, with keyboards made of pipes: the chosen key held on one
// keyboard records over every other key on another, its release stops, and a
// keyboard unplugged while the key is held stops the recording too.
TEST(WaylandPushToTalk, TheKeyOnAnyKeyboardRecordsAndAnUnpluggedKeyboardStopsIt) {
    // The services outlive the harness, whose delegate lets go of them when it ends.
    test::PipeKeyboards keyboards;
    const std::string laptop = keyboards.add("AT Translated Set 2 keyboard");
    const std::string usb = keyboards.add("USB keyboard");
    EvdevKeyFlagsMonitor monitors(keyboards);
    WaylandAccessibilityTrust trust([&] { return anyKeyboardReadable(keyboards); }, [] { return true; });
    test::ShellHarness shell;
    shell.makeShippedModel();
    shell.realAccessibility = &trust;
    shell.realKeyMonitors = &monitors;
    test::ModalAnswerer answerer({});
    AppDelegate& delegate = shell.launch();
    shell.scheduler.runUntilIdle();
    EXPECT_TRUE(answerer.shown.empty()) << "trusted: no panel";
    ASSERT_TRUE(delegate.hotkeyManager()->globalFlagsMonitor().has_value());
    ASSERT_EQ(delegate.transcriptionManager()->modelState(), TranscriptionManager::ModelState::ready());
    TranscriptionManager& manager = *delegate.transcriptionManager();

    // Right Ctrl (the key of an empty configuration) on the laptop's keyboard.
    keyboards.write(laptop, test::keyFrame(KEY_RIGHTCTRL, 1));
    ASSERT_TRUE(test::processEventsUntil([&] { return manager.isRecording(); }));
    // Left Ctrl pressed and released on the other keyboard does not end the hold.
    keyboards.write(usb, test::keyFrame(KEY_LEFTCTRL, 1));
    ASSERT_TRUE(
        test::processEventsUntil([&] { return (monitors.flags() & modifier_flags::leftControl) != 0; }));
    keyboards.write(usb, test::keyFrame(KEY_LEFTCTRL, 0));
    ASSERT_TRUE(
        test::processEventsUntil([&] { return (monitors.flags() & modifier_flags::leftControl) == 0; }));
    EXPECT_TRUE(manager.isRecording());
    keyboards.write(laptop, test::keyFrame(KEY_RIGHTCTRL, 0));
    ASSERT_TRUE(test::processEventsUntil([&] { return !manager.isRecording(); }));
    EXPECT_FALSE(delegate.hotkeyManager()->isHeld);

    // Held on the USB keyboard, which is then pulled out.
    keyboards.write(usb, test::keyFrame(KEY_RIGHTCTRL, 1));
    ASSERT_TRUE(test::processEventsUntil([&] { return manager.isRecording(); }));
    keyboards.unplug(usb);
    ASSERT_TRUE(test::processEventsUntil([&] { return !manager.isRecording(); }));
    EXPECT_FALSE(delegate.hotkeyManager()->isHeld);
    EXPECT_EQ(monitors.openNodes(), std::vector<std::string>{laptop});
}

// Right Ctrl+C on Wayland, read from the keyboards: a long hold (seconds of the
// key's repeats while the microphone records) ended by C discards the recording at
// once: the speakers come back, the overlay goes, nothing is transcribed or kept,
// no error shows. The next plain hold dictates as usual.
TEST(WaylandPushToTalk, AShortcutLateInALongHoldDiscardsTheRecording) {
    test::PipeKeyboards keyboards;
    const std::string keyboard = keyboards.add("AT Translated Set 2 keyboard");
    EvdevKeyFlagsMonitor monitors(keyboards);
    WaylandAccessibilityTrust trust([&] { return anyKeyboardReadable(keyboards); }, [] { return true; });
    test::ShellHarness shell;
    shell.makeShippedModel();
    FakeAudioHardware::Device speakers;
    speakers.hasInput = false;
    shell.audioHardware.devices[3] = speakers;
    shell.audioHardware.defaultOutput = {0, 3};
    shell.realAccessibility = &trust;
    shell.realKeyMonitors = &monitors;
    test::ModalAnswerer answerer({});
    AppDelegate& delegate = shell.launch();
    shell.scheduler.runUntilIdle();
    ASSERT_EQ(delegate.transcriptionManager()->modelState(), TranscriptionManager::ModelState::ready());
    TranscriptionManager& manager = *delegate.transcriptionManager();
    auto& engine = *shell.speechEngines.created.back();
    auto speak = [&](std::size_t samples) {
        AudioPCMBuffer buffer{
            {16000, 1}, static_cast<std::uint32_t>(samples), {std::vector<float>(samples, 0.2f)}};
        shell.audioEngines.current().tap(buffer);
        manager.audioCapture().queue().sync([](const SerialQueue::Context&) {});
    };

    keyboards.write(keyboard, test::keyFrame(KEY_RIGHTCTRL, 1));
    ASSERT_TRUE(test::processEventsUntil([&] { return manager.isRecording(); }));
    EXPECT_TRUE(shell.audioHardware.devices[3].muted.value);
    // Five seconds held: the key's repeats as the keyboard sends them, and speech.
    for (int second = 0; second < 5; ++second) {
        std::vector<input_event> repeats;
        for (int i = 0; i < 33; ++i) {
            repeats.push_back(test::keyEvent(KEY_RIGHTCTRL, 2));
            repeats.push_back(test::synReport());
        }
        keyboards.write(keyboard, repeats);
        speak(16000);
    }
    keyboards.write(keyboard, test::keyFrame(KEY_C, 1));
    ASSERT_TRUE(test::processEventsUntil([&] { return !manager.isRecording(); }));
    EXPECT_FALSE(shell.audioHardware.devices[3].muted.value) << "the speakers are back at once";
    EXPECT_EQ(shell.overlay.calls, (std::vector<std::string>{"recording", "hide"}));
    keyboards.write(keyboard, test::keyFrame(KEY_C, 0));
    keyboards.write(keyboard, test::keyFrame(KEY_RIGHTCTRL, 0));
    ASSERT_TRUE(test::processEventsUntil([&] { return !delegate.hotkeyManager()->isHeld; }));
    shell.scheduler.runUntilIdle();
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_TRUE(manager.transcriptionHistory().empty());
    EXPECT_EQ(manager.problem(), std::nullopt);
    EXPECT_EQ(shell.overlay.calls.size(), 2u);

    // A plain hold afterwards dictates, with only its own speech.
    keyboards.write(keyboard, test::keyFrame(KEY_RIGHTCTRL, 1));
    ASSERT_TRUE(test::processEventsUntil([&] { return manager.isRecording(); }));
    speak(8000);
    keyboards.write(keyboard, test::keyFrame(KEY_RIGHTCTRL, 0));
    ASSERT_TRUE(test::processEventsUntil([&] { return !manager.isRecording(); }));
    manager.audioCapture().queue().sync([](const SerialQueue::Context&) {});
    shell.scheduler.runUntilIdle();
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].samples.size(), 8000u + 16000u);
}

}  // namespace
}  // namespace plumo

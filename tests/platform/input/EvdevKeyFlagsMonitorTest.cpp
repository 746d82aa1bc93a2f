#include "platform/input/EvdevKeyFlagsMonitor.h"
#include "platform/input/EvdevKeyState.h"
#include "platform/input/UdevKeyboardDevices.h"
#include "platform/input/VirtualKeyboardName.h"
#include "support/LogCapture.h"
#include "support/QtApplication.h"
#include "support/input/PipeKeyboards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace plumo::test {
namespace {

using namespace modifier_flags;

// The evdev monitor over keyboards made of pipes, with every delivery recorded.
class EvdevMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(app_.ok()) << app_.error(); }

    // Installs the global monitor; false when it is refused.
    bool start() {
        token_ = monitor_.addGlobalMonitor([this](const FlagsChangedEvent& e) {
            (e.otherKeyDown ? shortcuts_ : seen_).push_back(e.modifierFlags);
        });
        return token_.has_value();
    }
    // Runs the event loop until `count` deliveries have come in all.
    bool waitForDeliveries(std::size_t count) {
        return processEventsUntil([&] { return seen_.size() >= count; });
    }
    int logLinesContaining(const std::string& text) const {
        const auto lines = log_.lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string& l) { return l.find(text) != l.npos; }));
    }

    QtApplication app_{"offscreen"};
    LogCapture log_;
    PipeKeyboards keyboards_;
    EvdevKeyFlagsMonitor monitor_{keyboards_};
    std::optional<KeyMonitorToken> token_;
    std::vector<std::uint64_t> seen_;       // the flags after each change
    std::vector<std::uint64_t> shortcuts_;  // the flags held at each other key pressed
};

TEST_F(EvdevMonitorTest, EachOfTheNineKeysPressedAndReleasedLeftAndRightApart) {
    const struct {
        std::uint16_t code;
        std::uint64_t flags;
    } keys[] = {
        {KEY_FN, fnKey},
        {KEY_RIGHTALT, alt | rightAlt},
        {KEY_RIGHTMETA, super | rightSuper},
        {KEY_RIGHTCTRL, control | rightControl},
        {KEY_RIGHTSHIFT, shift | rightShift},
        {KEY_LEFTALT, alt | leftAlt},
        {KEY_LEFTMETA, super | leftSuper},
        {KEY_LEFTCTRL, control | leftControl},
        {KEY_LEFTSHIFT, shift | leftShift},
    };
    const std::string keyboard = keyboards_.add("AT Translated Set 2 keyboard");
    ASSERT_TRUE(start());
    std::vector<std::uint64_t> expected;
    for (const auto& key : keys) {
        keyboards_.write(keyboard, keyFrame(key.code, 1));
        keyboards_.write(keyboard, keyFrame(key.code, 0));
        expected.push_back(key.flags);
        expected.push_back(0);
    }
    ASSERT_TRUE(waitForDeliveries(expected.size()));
    EXPECT_EQ(seen_, expected);
}

TEST_F(EvdevMonitorTest, OtherKeysAndCapsLockChangeNothing) {
    const std::string keyboard = keyboards_.add("keyboard");
    ASSERT_TRUE(start());
    for (std::uint16_t code : {KEY_A, KEY_CAPSLOCK, KEY_SPACE, KEY_ENTER}) {
        keyboards_.write(keyboard, keyFrame(code, 1));
        keyboards_.write(keyboard, keyFrame(code, 0));
    }
    keyboards_.write(keyboard, keyFrame(KEY_RIGHTCTRL, 1));
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(seen_, (std::vector<std::uint64_t>{control | rightControl}));
}

// Right Ctrl+C is a shortcut, not a hold of Right Ctrl: a key that is no modifier,
// pressed while a modifier is held on any keyboard, is reported once per press with
// the flags held; repeats, lock keys, buttons and keys typed alone are not. A
// recorded stream of a long hold (seconds of the held key's repeats, other
// modifiers coming and going) with the chord at its very end.
TEST_F(EvdevMonitorTest, KeysPressedWithModifiersHeldAreReportedAsShortcuts) {
    const std::string laptop = keyboards_.add("AT Translated Set 2 keyboard");
    const std::string usb = keyboards_.add("USB keyboard");
    ASSERT_TRUE(start());
    const std::uint64_t ctrl = control | rightControl;

    std::vector<input_event> stream;
    auto append = [&](int code, std::int32_t value) {
        auto frame = keyFrame(static_cast<std::uint16_t>(code), value);
        stream.insert(stream.end(), frame.begin(), frame.end());
    };
    for (int code : {KEY_C, KEY_TAB, KEY_F5}) {  // typed alone
        append(code, 1);
        append(code, 0);
    }
    append(KEY_RIGHTCTRL, 1);
    // Thirty seconds of the key held: its repeats, at the kernel's 33 a second, and
    // the lock keys and a mouse button of a combined keyboard in between.
    for (int i = 0; i < 1000; ++i) {
        append(KEY_RIGHTCTRL, 2);
        if (i % 250 == 0) {
            for (int code : {KEY_CAPSLOCK, KEY_NUMLOCK, BTN_LEFT}) {
                append(code, 1);
                append(code, 0);
            }
        }
    }
    keyboards_.write(laptop, stream);
    ASSERT_TRUE(waitForDeliveries(1));
    // Shift comes and goes on the other keyboard; then C, held long enough to repeat.
    keyboards_.write(usb, keyFrame(KEY_LEFTSHIFT, 1));
    keyboards_.write(usb, keyFrame(KEY_LEFTSHIFT, 0));
    ASSERT_TRUE(waitForDeliveries(3));
    stream.clear();
    append(KEY_C, 1);
    for (int i = 0; i < 10; ++i) append(KEY_C, 2);
    append(KEY_C, 0);
    append(KEY_RIGHTCTRL, 0);
    keyboards_.write(laptop, stream);
    ASSERT_TRUE(waitForDeliveries(4));
    EXPECT_EQ(seen_, (std::vector<std::uint64_t>{ctrl, ctrl | shift | leftShift, ctrl, 0}));
    EXPECT_EQ(shortcuts_, std::vector<std::uint64_t>{ctrl});

    // A letter on one keyboard with the modifier held on the other is a shortcut too.
    shortcuts_.clear();
    keyboards_.write(usb, keyFrame(KEY_LEFTMETA, 1));
    ASSERT_TRUE(waitForDeliveries(5));
    keyboards_.write(laptop, keyFrame(KEY_L, 1));
    keyboards_.write(laptop, keyFrame(KEY_L, 0));
    // (The keyboards' streams are read in no fixed order.)
    ASSERT_TRUE(processEventsUntil([&] { return !shortcuts_.empty(); }));
    keyboards_.write(usb, keyFrame(KEY_LEFTMETA, 0));
    ASSERT_TRUE(waitForDeliveries(6));
    EXPECT_EQ(shortcuts_, std::vector<std::uint64_t>{super | leftSuper});
}

TEST_F(EvdevMonitorTest, TwoKeyboardsHoldTogether) {
    const std::string a = keyboards_.add("keyboard A");
    const std::string b = keyboards_.add("keyboard B");
    ASSERT_TRUE(start());
    EXPECT_EQ(monitor_.openNodes().size(), 2u);

    keyboards_.write(a, keyFrame(KEY_RIGHTCTRL, 1));
    ASSERT_TRUE(waitForDeliveries(1));
    // Left Ctrl pressed and released on the other keyboard does not end the hold.
    keyboards_.write(b, keyFrame(KEY_LEFTCTRL, 1));
    ASSERT_TRUE(waitForDeliveries(2));
    keyboards_.write(b, keyFrame(KEY_LEFTCTRL, 0));
    ASSERT_TRUE(waitForDeliveries(3));
    // The same key held on both: released on one, still held on the other. (Shift
    // marks each step, since the keyboards' streams are read in no fixed order.)
    keyboards_.write(b, {keyEvent(KEY_RIGHTCTRL, 1), keyEvent(KEY_LEFTSHIFT, 1), synReport()});
    ASSERT_TRUE(waitForDeliveries(4));
    keyboards_.write(b, {keyEvent(KEY_RIGHTCTRL, 0), keyEvent(KEY_LEFTSHIFT, 0), synReport()});
    ASSERT_TRUE(waitForDeliveries(5));
    keyboards_.write(a, keyFrame(KEY_RIGHTCTRL, 0));
    ASSERT_TRUE(waitForDeliveries(6));
    const std::uint64_t held = control | rightControl;
    EXPECT_EQ(seen_, (std::vector<std::uint64_t>{held, held | leftControl, held, held | shift | leftShift,
                                                 held, 0}));
}

TEST_F(EvdevMonitorTest, KeyRepeatIsIgnored) {
    const std::string keyboard = keyboards_.add("keyboard");
    ASSERT_TRUE(start());
    std::vector<input_event> stream = keyFrame(KEY_RIGHTSHIFT, 1);
    for (int i = 0; i < 500; ++i) {
        stream.push_back(keyEvent(KEY_RIGHTSHIFT, 2));
        stream.push_back(synReport());
    }
    keyboards_.write(keyboard, stream);
    keyboards_.write(keyboard, keyFrame(KEY_RIGHTSHIFT, 0));
    ASSERT_TRUE(waitForDeliveries(2));
    EXPECT_EQ(seen_, (std::vector<std::uint64_t>{shift | rightShift, 0}));
}

TEST_F(EvdevMonitorTest, AfterDroppedEventsTheHeldKeysAreReadAgain) {
    const struct {
        const char* name;
        std::vector<std::uint16_t> heldAfter;  // what the device says is held after the gap
        bool askFails;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        // The release was among the lost events: the device says nothing is held.
        {"release lost", {}, false, {control | rightControl, 0}},
        // Still held, with a letter: no change to report.
        {"still held",
         {KEY_RIGHTCTRL, KEY_A},
         false,
         {control | rightControl, control | rightControl | shift | rightShift}},
        // The device cannot be asked: nothing counts as held, nothing stays stuck.
        {"cannot ask", {KEY_RIGHTCTRL}, true, {control | rightControl, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeKeyboards keyboards;
        EvdevKeyFlagsMonitor monitor(keyboards);
        std::vector<std::uint64_t> seen;
        const std::string keyboard = keyboards.add("keyboard");
        ASSERT_TRUE(
            monitor.addGlobalMonitor([&](const FlagsChangedEvent& e) { seen.push_back(e.modifierFlags); }));
        keyboards.write(keyboard, keyFrame(KEY_RIGHTCTRL, 1));
        ASSERT_TRUE(processEventsUntil([&] { return seen.size() == 1; }));

        keyboards.setHeld(keyboard, c.heldAfter);
        if (c.askFails)
            keyboards.failHeldKeys(keyboard);
        // The rest of the broken frame is incomplete and must not be applied on its own:
        // a stray press of Left Alt in it is not taken.
        std::vector<input_event> stream = {synDropped(), keyEvent(KEY_LEFTALT, 1), synReport()};
        if (!c.heldAfter.empty() && !c.askFails) {
            // A later, whole frame is taken again.
            stream.push_back(keyEvent(KEY_RIGHTSHIFT, 1));
            stream.push_back(synReport());
        }
        keyboards.write(keyboard, stream);
        ASSERT_TRUE(processEventsUntil([&] { return seen.size() == c.expected.size(); }));
        EXPECT_EQ(seen, c.expected);
    }
}

TEST_F(EvdevMonitorTest, AKeyboardUnpluggedWhileHeldCountsAsARelease) {
    const struct {
        const char* name;
        bool udevSaysSo;  // else the read sees the end of the device first
    } cases[] = {{"udev reports the removal", true}, {"the read finds the device gone", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeKeyboards keyboards;
        EvdevKeyFlagsMonitor monitor(keyboards);
        LogCapture log;
        std::vector<std::uint64_t> seen;
        const std::string kept = keyboards.add("kept");
        const std::string gone = keyboards.add("gone");
        ASSERT_TRUE(
            monitor.addGlobalMonitor([&](const FlagsChangedEvent& e) { seen.push_back(e.modifierFlags); }));
        keyboards.write(kept, keyFrame(KEY_LEFTSHIFT, 1));
        keyboards.write(gone, keyFrame(KEY_RIGHTALT, 1));
        ASSERT_TRUE(processEventsUntil([&] { return seen.size() == 2; }));

        if (c.udevSaysSo)
            keyboards.unplug(gone);
        else
            keyboards.closeWriteEnd(gone);
        ASSERT_TRUE(processEventsUntil([&] { return seen.size() == 3; }));
        EXPECT_EQ(seen.back(), shift | leftShift) << "the other keyboard's key stays held";
        EXPECT_EQ(monitor.openNodes(), std::vector<std::string>{kept});
        const auto lines = log.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(gone) != l.npos; }),
                  1);
        // The remaining keyboard still works.
        keyboards.write(kept, keyFrame(KEY_LEFTSHIFT, 0));
        ASSERT_TRUE(processEventsUntil([&] { return seen.size() == 4; }));
        EXPECT_EQ(seen.back(), 0u);
    }
}

TEST_F(EvdevMonitorTest, KeyboardsPluggedInLaterArePickedUpButNotPlumosOwn) {
    keyboards_.add("keyboard");
    ASSERT_TRUE(start());
    EXPECT_TRUE(keyboards_.watching());

    const std::string ours = keyboards_.plugIn(virtualKeyboardName);
    const std::string added = keyboards_.plugIn("USB keyboard");
    const auto nodes = monitor_.openNodes();
    EXPECT_EQ(nodes.size(), 2u);
    EXPECT_EQ(std::count(nodes.begin(), nodes.end(), ours), 0);
    // Plumo's own paste: Ctrl down and up on its virtual keyboard is never seen.
    keyboards_.write(ours, keyFrame(KEY_LEFTCTRL, 1));
    keyboards_.write(ours, keyFrame(KEY_LEFTCTRL, 0));
    keyboards_.write(added, keyFrame(KEY_LEFTMETA, 1));
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(seen_, (std::vector<std::uint64_t>{super | leftSuper}));
}

TEST_F(EvdevMonitorTest, PlumosOwnKeyboardPresentAtStartIsNeverOpened) {
    keyboards_.add(virtualKeyboardName);
    const std::string real = keyboards_.add("keyboard");
    ASSERT_TRUE(start());
    EXPECT_EQ(monitor_.openNodes(), std::vector<std::string>{real});
    EXPECT_EQ(keyboards_.opens(), 1);

    // Alone, it is no keyboard to read.
    PipeKeyboards onlyOurs;
    onlyOurs.add(virtualKeyboardName);
    EXPECT_FALSE(anyKeyboardReadable(onlyOurs));
    EXPECT_EQ(onlyOurs.opens(), 0);
}

TEST_F(EvdevMonitorTest, UnreadableKeyboardsAreSkippedWithOneLineEach) {
    keyboards_.addUnreadable("locked keyboard", "no read access");
    const std::string readable = keyboards_.add("keyboard");
    ASSERT_TRUE(start());
    EXPECT_EQ(monitor_.openNodes(), std::vector<std::string>{readable});
    EXPECT_EQ(logLinesContaining("locked keyboard"), 1);
    EXPECT_TRUE(anyKeyboardReadable(keyboards_));
}

TEST_F(EvdevMonitorTest, NoReadableKeyboardRefusesTheMonitor) {
    keyboards_.addUnreadable("keyboard", "no read access");
    EXPECT_FALSE(anyKeyboardReadable(keyboards_));
    EXPECT_FALSE(start());
    EXPECT_FALSE(monitor_.active());
    EXPECT_FALSE(keyboards_.watching());
    EXPECT_EQ(logLinesContaining("push to talk is off"), 1);
    // Asked again later (the key was changed), it is refused again, and then taken
    // once a keyboard can be read.
    EXPECT_FALSE(start());
    keyboards_.add("keyboard 2");
    EXPECT_TRUE(start());
}

TEST_F(EvdevMonitorTest, KeysAlreadyHeldAtTheStartCountWithoutADelivery) {
    const std::string keyboard = keyboards_.add("keyboard", {KEY_RIGHTCTRL, KEY_A});
    ASSERT_TRUE(start());
    EXPECT_EQ(monitor_.flags(), control | rightControl);
    keyboards_.write(keyboard, keyFrame(KEY_RIGHTCTRL, 0));
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(seen_, std::vector<std::uint64_t>{0});
}

TEST_F(EvdevMonitorTest, EventsCutInTwoByThePipeAreReadWhole) {
    const std::string keyboard = keyboards_.add("keyboard");
    ASSERT_TRUE(start());
    std::vector<input_event> stream = keyFrame(KEY_LEFTALT, 1);
    const auto more = keyFrame(KEY_LEFTALT, 0);
    stream.insert(stream.end(), more.begin(), more.end());
    keyboards_.write(keyboard, stream, sizeof(input_event) + 5);
    ASSERT_TRUE(waitForDeliveries(2));
    EXPECT_EQ(seen_, (std::vector<std::uint64_t>{alt | leftAlt, 0}));
}

TEST_F(EvdevMonitorTest, TheLocalMonitorDeliversNothing) {
    const std::string keyboard = keyboards_.add("keyboard");
    std::vector<std::uint64_t> local;
    ASSERT_TRUE(
        monitor_.addLocalMonitor([&](const FlagsChangedEvent& e) { local.push_back(e.modifierFlags); }));
    ASSERT_TRUE(start());
    keyboards_.write(keyboard, keyFrame(KEY_RIGHTCTRL, 1));
    keyboards_.write(keyboard, keyFrame(KEY_RIGHTCTRL, 0));
    ASSERT_TRUE(waitForDeliveries(2));
    EXPECT_TRUE(local.empty()) << "a key would reach the owner twice";
}

TEST_F(EvdevMonitorTest, RemovingTheMonitorClosesTheKeyboardsAndStopsWatching) {
    const std::string keyboard = keyboards_.add("keyboard");
    ASSERT_TRUE(start());
    // A handler that removes the monitor in the middle of a stream.
    monitor_.removeMonitor(*token_);
    ASSERT_TRUE((token_ = monitor_.addGlobalMonitor([this](const FlagsChangedEvent& e) {
        seen_.push_back(e.modifierFlags);
        monitor_.removeMonitor(*token_);
    })));
    keyboards_.write(keyboard, keyFrame(KEY_RIGHTCTRL, 1));
    keyboards_.write(keyboard, keyFrame(KEY_RIGHTCTRL, 0));
    ASSERT_TRUE(waitForDeliveries(1));
    processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(seen_.size(), 1u);
    EXPECT_FALSE(monitor_.active());
    EXPECT_TRUE(monitor_.openNodes().empty());
    EXPECT_FALSE(keyboards_.watching());
    EXPECT_EQ(monitor_.flags(), 0u);
}

// The machine's own keyboards through udev and the kernel. On these machines
// there are none (no /dev/input), so this is the path of a user whose keyboards
// Plumo may not read: the monitor is refused, with the line that says why.
TEST(UdevKeyboardDevices, WhatTheMachineOffersDecidesTheMonitor) {
    QtApplication app("offscreen");
    ASSERT_TRUE(app.ok()) << app.error();
    UdevKeyboardDevices devices;
    LogCapture log;
    EvdevKeyFlagsMonitor monitor(devices);
    const bool readable = anyKeyboardReadable(devices);
    const auto token = monitor.addGlobalMonitor([](const FlagsChangedEvent&) {});
    EXPECT_EQ(token.has_value(), readable);
    if (!readable) {
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("No keyboard can be read, so push to talk is off"), std::string::npos);
    }
    for (const KeyboardDevice& device : devices.keyboards()) {
        EXPECT_EQ(device.node.rfind("/dev/input/event", 0), 0u) << device.node;
    }
    if (token)
        monitor.removeMonitor(*token);
}

TEST(UdevKeyboardDevices, OpeningWhatIsNoKeyboardFailsWithAReason) {
    UdevKeyboardDevices devices;
    const struct {
        const char* node;
        const char* reason;
    } cases[] = {
        {"/dev/input/event-none", "No such file or directory"},
        {"/dev/null", "not an input device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        auto opened = devices.open({c.node, "x"});
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().description.find(c.reason), std::string::npos) << opened.error().description;
    }
    EXPECT_EQ(devices.heldKeys(-1), std::nullopt);
}

TEST(EvdevKeyState, EventsOfUnknownDevicesAndOtherTypesAreIgnored) {
    using Change = EvdevKeyState::Change;
    EvdevKeyState state;
    EXPECT_EQ(state.handle(7, keyEvent(KEY_RIGHTCTRL, 1)), Change::none);
    state.addDevice(1, {}, {});
    input_event relative = keyEvent(KEY_RIGHTCTRL, 1);
    relative.type = EV_REL;
    EXPECT_EQ(state.handle(1, relative), Change::none);
    EXPECT_EQ(state.handle(1, keyEvent(KEY_RIGHTCTRL, 1)), Change::flags);
    EXPECT_EQ(state.handle(1, keyEvent(KEY_RIGHTCTRL, 1)), Change::none) << "a second press changes nothing";
    EXPECT_FALSE(state.removeDevice(7));
    EXPECT_TRUE(state.removeDevice(1));
    EXPECT_EQ(state.flags(), 0u);
}

}  // namespace
}  // namespace plumo::test

// The paste on Wayland: the key for "v" in the session's keymap, the kernel
// virtual keyboard's events (on a stand-in device node, and the real node's failure
// on this kernel), and
// the virtual-keyboard protocol typing into a Wayland-native field under Sway.

#include "fakes/FakeServices.h"
#include "platform/input/UinputDeviceSeen.h"
#include "platform/input/UinputPasteKeystroke.h"
#include "platform/input/VirtualKeyboardName.h"
#include "platform/input/XkbKeymap.h"
#include "platform/wayland/DataControlClipboard.h"
#include "platform/wayland/VirtualKeyboardPaste.h"
#include "platform/wayland/WaylandConnection.h"
#include "support/FakeUinput.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/QtApplication.h"
#include "support/SeatKeyboard.h"
#include "support/SwayServer.h"
#include "support/TempDir.h"
#include "support/WaylandTextField.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace plumo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr auto kTimeout = seconds(30);

// Kernel key codes (linux/input-event-codes.h).
constexpr std::uint32_t KEY_V_ = 47;
constexpr std::uint32_t KEY_DOT_ = 52;
constexpr std::uint32_t KEY_U_ = 22;
constexpr std::uint32_t KEY_LEFTCTRL_ = 29;
constexpr std::uint32_t KEY_LEFTSHIFT_ = 42;
constexpr std::uint32_t KEY_INSERT_ = 110;

TEST(XkbKeymapTest, TheKeyForVInEachLayout) {
    const struct {
        const char* layout;
        const char* variant;
        int currentLayout;
        std::uint32_t expected;
    } cases[] = {
        {"us", "", 0, KEY_V_},
        {"us", "dvorak", 0, KEY_DOT_},  // v sits where a US layout has the full stop
        {"de", "", 0, KEY_V_},
        {"fr", "", 0, KEY_V_},
        {"fr", "bepo", 0, KEY_U_},
        {"ru", "", 0, KEY_V_},  // no Latin v at all: the US position
        {"us,ru", "", 0, KEY_V_},
        {"us,ru", "", 1, KEY_V_},           // Cyrillic active: the Latin group's v
        {"ru,us", ",dvorak", 0, KEY_DOT_},  // found in the second layout
        {"us,us", ",dvorak", 1, KEY_DOT_},  // the active layout first
        {"us,us", ",dvorak", 0, KEY_V_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + "(" + c.variant + ") layout " + std::to_string(c.currentLayout));
        auto keymap = XkbKeymap::fromNames(c.layout, c.variant);
        ASSERT_TRUE(keymap);
        EXPECT_EQ(keymap->evdevKeyForV(c.currentLayout), c.expected);
        EXPECT_EQ(keymap->evdevKeyForLeftControl(), KEY_LEFTCTRL_);
        // The text a compositor sends compiles to the same answer.
        auto again = XkbKeymap::fromText(keymap->text());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->evdevKeyForV(c.currentLayout), c.expected);
    }
    EXPECT_EQ(XkbKeymap::fromText("not a keymap"), nullptr);
}

// Every paste shortcut on each layout a user may type in, as the uinput and
// virtual-keyboard roads look its keys up in the session's keymap.
TEST(XkbKeymapTest, ThePasteKeysOfEachShortcutInEachLayout) {
    const struct {
        const char* layout;
        const char* variant;
        int currentLayout;
        std::uint32_t v;
    } layouts[] = {
        {"us", "", 0, KEY_V_},         {"de", "", 0, KEY_V_},        {"fr", "", 0, KEY_V_},
        {"us", "dvorak", 0, KEY_DOT_}, {"us", "colemak", 0, KEY_V_},  // Colemak keeps Z X C V in place
        {"us,ru", "", 1, KEY_V_},  // the second group active: the Latin group's v
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(std::string(l.layout) + "(" + l.variant + ") layout " + std::to_string(l.currentLayout));
        auto keymap = XkbKeymap::fromNames(l.layout, l.variant);
        ASSERT_TRUE(keymap);
        EXPECT_EQ(keymap->pasteKeys(PasteShortcut::controlV, l.currentLayout),
                  (std::vector<std::uint32_t>{KEY_LEFTCTRL_, l.v}));
        EXPECT_EQ(keymap->pasteKeys(PasteShortcut::controlShiftV, l.currentLayout),
                  (std::vector<std::uint32_t>{KEY_LEFTCTRL_, KEY_LEFTSHIFT_, l.v}));
        EXPECT_EQ(keymap->pasteKeys(PasteShortcut::shiftInsert, l.currentLayout),
                  (std::vector<std::uint32_t>{KEY_LEFTSHIFT_, KEY_INSERT_}));
    }
}

std::vector<std::string> describe(const std::vector<input_event>& events) {
    std::vector<std::string> lines;
    for (const auto& e : events)
        lines.push_back(std::to_string(e.type) + " " + std::to_string(e.code) + " " +
                        std::to_string(e.value));
    return lines;
}

class UinputPasteTest : public ::testing::Test {
  protected:
    QtApplication app_{"offscreen"};
};

TEST_F(UinputPasteTest, TypesCtrlAndTheLayoutsVWithAReportAfterEachKey) {
    ASSERT_TRUE(app_.ok()) << app_.error();
    const struct {
        const char* name;
        std::string keymap;
        std::uint32_t v;
    } cases[] = {
        {"us", XkbKeymap::fromNames("us")->text(), KEY_V_},
        {"dvorak", XkbKeymap::fromNames("us", "dvorak")->text(), KEY_DOT_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUinputDevice device;
        ASSERT_TRUE(device.ok());
        auto paste = UinputPasteKeystroke::open(device.path().string(), [&] { return c.keymap; });
        ASSERT_TRUE(paste);
        paste->setDeviceSeenCheck([] { return true; });
        FocusedWindow focused{"", "org.kde.kate"};
        paste->setFocusedWindowSource([&] { return focused; });
        paste->postPasteKeystrokes();
        const std::string v = std::to_string(c.v);
        // Exactly what the kernel receives, byte for byte in input_event records.
        EXPECT_EQ(describe(device.events()),
                  (std::vector<std::string>{"1 29 1", "0 0 0", "1 " + v + " 1", "0 0 0", "1 " + v + " 0",
                                            "0 0 0", "1 29 0", "0 0 0"}));
        focused = {"", "org.kde.konsole"};
        paste->postPasteKeystrokes();
        EXPECT_EQ(describe(device.events()),
                  (std::vector<std::string>{"1 29 1", "0 0 0", "1 42 1", "0 0 0", "1 " + v + " 1", "0 0 0",
                                            "1 " + v + " 0", "0 0 0", "1 42 0", "0 0 0", "1 29 0", "0 0 0"}));
        focused = {};
        paste->postPasteKeystrokes();
        EXPECT_EQ(describe(device.events()),
                  (std::vector<std::string>{"1 42 1", "0 0 0", "1 110 1", "0 0 0", "1 110 0", "0 0 0",
                                            "1 42 0", "0 0 0"}));
    }
}

TEST_F(UinputPasteTest, TheDeviceIsAKeyboardUnderItsOwnNameForTheLifeOfThePaste) {
    ASSERT_TRUE(app_.ok()) << app_.error();
    FakeUinputDevice device;
    ASSERT_TRUE(device.ok());
    auto paste = UinputPasteKeystroke::open(device.path().string(), {});
    ASSERT_TRUE(paste);
    FakeUinputDevice::Requests made = device.requests();
    EXPECT_EQ(made.eventTypes, (std::vector<int>{EV_KEY, EV_SYN}));
    EXPECT_EQ(made.keys, std::size_t{KEY_MICMUTE - KEY_ESC + 1}) << "every ordinary key, whatever gives v";
    EXPECT_EQ(made.name, virtualKeyboardName) << "the name the key monitor skips";
    EXPECT_TRUE(made.created);
    EXPECT_FALSE(made.destroyed);
    paste.reset();
    EXPECT_TRUE(device.requests().destroyed);
}

TEST_F(UinputPasteTest, WaitsForHeldModifiersAndGivesUpWithOneLine) {
    ASSERT_TRUE(app_.ok()) << app_.error();
    bool held = true;
    FakeUinputDevice device;
    ASSERT_TRUE(device.ok());
    auto paste = UinputPasteKeystroke::open(
        device.path().string(), {}, [&] { return held; }, seconds(10));
    ASSERT_TRUE(paste);
    paste->setDeviceSeenCheck([] { return true; });
    paste->postPasteKeystrokes();
    processEventsFor(milliseconds(100));
    EXPECT_TRUE(device.events().empty()) << "typed while Shift was held";
    held = false;
    ASSERT_TRUE(processEventsUntil([&] { return !device.events().empty(); }, kTimeout));

    // Held past the wait: nothing typed, one line.
    FakeUinputDevice second;
    ASSERT_TRUE(second.ok());
    held = true;
    auto given = UinputPasteKeystroke::open(
        second.path().string(), {}, [&] { return held; }, milliseconds(50));
    ASSERT_TRUE(given);
    given->setDeviceSeenCheck([] { return true; });
    LogCapture log;
    given->postPasteKeystrokes();
    ASSERT_TRUE(processEventsUntil([&] { return !log.lines().empty(); }, kTimeout));
    processEventsFor(milliseconds(100));
    EXPECT_TRUE(second.events().empty());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"stdout: [Paste] A modifier key is still held; the text is on "
                                        "the clipboard but was not pasted."}));
}

// The keys wait until the compositor has taken the device: nothing reaches the
// kernel before, all of it after.
TEST_F(UinputPasteTest, TheKeysWaitUntilTheCompositorHasTheDevice) {
    ASSERT_TRUE(app_.ok()) << app_.error();
    FakeUinputDevice device;
    ASSERT_TRUE(device.ok());
    auto paste = UinputPasteKeystroke::open(device.path().string(), {});
    ASSERT_TRUE(paste);
    bool seen = false;
    paste->setDeviceSeenCheck([&] { return seen; });
    paste->postPasteKeystrokes();
    processEventsFor(milliseconds(150));
    EXPECT_TRUE(device.events().empty()) << "typed on a device the compositor has not opened";
    seen = true;
    std::vector<input_event> typed;
    ASSERT_TRUE(processEventsUntil(
        [&] {
            auto more = device.events();
            typed.insert(typed.end(), more.begin(), more.end());
            return typed.size() >= 8;
        },
        kTimeout));
    EXPECT_EQ(describe(typed), (std::vector<std::string>{"1 42 1", "0 0 0", "1 110 1", "0 0 0", "1 110 0",
                                                         "0 0 0", "1 42 0", "0 0 0"}));
}

// How "the compositor has the device" is decided, on a recorded /sys and /proc.
TEST(UinputDeviceSeenTest, SeenOnceAnotherProcessHoldsItsEventNodeElseAfterTheSettleTime) {
    TempDir root;
    namespace fs = std::filesystem;
    const UinputDeviceSeen::Roots roots{root / "sys", root / "proc", root / "dev/input"};
    fs::create_directories(root / "sys/devices/virtual/input/input42/capabilities");
    fs::create_directories(root / "sys/devices/virtual/input/input42/event9");
    fs::create_directories(root / "proc/self-not-a-pid/fd");
    fs::create_directories(root / "proc/1234/fd");
    fs::create_directories(root / "proc" / std::to_string(::getpid()) / "fd");
    fs::create_directories(root / "dev/input");
    EXPECT_EQ(UinputDeviceSeen::eventNodeOf(roots.sys, "input42"), "event9");
    EXPECT_EQ(UinputDeviceSeen::eventNodeOf(roots.sys, "input7"), std::nullopt);
    EXPECT_EQ(UinputDeviceSeen::eventNodeOf(roots.sys, "../input42"), std::nullopt);

    const auto start = std::chrono::steady_clock::now();
    UinputDeviceSeen seen("input42", start, roots);
    EXPECT_FALSE(seen.check(start));
    // Plumo's own descriptor does not count, nor another node.
    fs::create_symlink(root / "dev/input/event9", root / "proc" / std::to_string(::getpid()) / "fd/5");
    fs::create_symlink(root / "dev/input/event90", root / "proc/1234/fd/4");
    EXPECT_FALSE(seen.check(start + milliseconds(10)));
    // The compositor opens it.
    fs::create_symlink(root / "dev/input/event9", root / "proc/1234/fd/17");
    EXPECT_TRUE(seen.check(start + milliseconds(20)));
    fs::remove(root / "proc/1234/fd/17");
    EXPECT_TRUE(seen.check(start + milliseconds(30))) << "once seen, always seen";

    // Nothing to tell by (no node, or /proc hides it): seen after the settle time.
    UinputDeviceSeen unknown("", start, roots);
    EXPECT_FALSE(unknown.check(start + UinputDeviceSeen::settle - milliseconds(1)));
    EXPECT_TRUE(unknown.check(start + UinputDeviceSeen::settle));
    UinputDeviceSeen hidden("input42", start, roots);
    EXPECT_FALSE(hidden.check(start));
    EXPECT_TRUE(hidden.check(start + UinputDeviceSeen::settle));
}

// This kernel has no uinput: its device node answers ENODEV, as on a system whose
// module is not loaded.
TEST_F(UinputPasteTest, ADeviceWithoutItsDriverTurnsThePasteOffWithOneLine) {
    TempDir folder;
    const auto node = folder / "uinput";
    if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(10, 223)) != 0)
        GTEST_SKIP() << "making a device node needs root: " << std::strerror(errno);
    {
        const int fd = ::open(node.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            GTEST_SKIP() << "this kernel has uinput";
        }
        ASSERT_EQ(errno, ENODEV);
    }
    LogCapture log;
    EXPECT_EQ(UinputPasteKeystroke::open(node.string(), {}), nullptr);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"stdout: [Paste] " + node.string() +
                                        " cannot be used (No such device); paste is off, dictated "
                                        "text is left on the clipboard."}));
    EXPECT_EQ(UinputPasteKeystroke::open((folder / "missing").string(), {}), nullptr);
}

// The whole delivery on a wlroots compositor: Plumo's clipboard takes the text, the
// virtual keyboard types Ctrl+V, and the focused Wayland-native field shows it.
class VirtualKeyboardPasteTest : public ::testing::TestWithParam<SwayServer::Options> {
  protected:
    QtApplication app_{"offscreen"};
};

TEST_P(VirtualKeyboardPasteTest, TheFocusedWaylandFieldReceivesThePaste) {
    ASSERT_TRUE(app_.ok()) << app_.error();
    const SwayServer::Options layout = GetParam();
    SwayServer sway(layout);
    ASSERT_TRUE(sway.ok()) << sway.log();
    // The user's keyboard, in the layout of the configuration.
    SeatKeyboard keyboard(layout.layout, layout.variant);
    ASSERT_TRUE(keyboard.ok()) << "the seat took no keyboard; seat layout: " << keyboard.seatLayoutName();
    const std::string sessionLayout = keyboard.seatLayoutName();

    WaylandTextField field(sway.clientRuntimeDir());
    ASSERT_TRUE(processEventsUntil([&] { return field.reported("focus"); }, kTimeout))
        << "the field never got the focus:\n"
        << field.output();

    std::shared_ptr<WaylandConnection> connection = WaylandConnection::connect();
    ASSERT_TRUE(connection);
    FakeClipboard fallback;
    auto clipboard = DataControlClipboard::create(connection, fallback);
    auto paste = VirtualKeyboardPaste::create(connection);
    ASSERT_TRUE(clipboard);
    ASSERT_TRUE(paste);
    EXPECT_FALSE(connection->keymap().empty()) << "the seat's keymap did not reach Plumo";

    const std::string text = "Grüße aus Plumo ✓";
    ASSERT_TRUE(clipboard->setString(text));
    ASSERT_TRUE(processEventsUntil([&] { return field.clipboard() == text; }, kTimeout))
        << "the field never saw the text on the clipboard:\n"
        << field.output();
    // A window known to be an ordinary one: Ctrl+V, "v" from the session's layout.
    paste->setFocusedWindowSource([] { return FocusedWindow{"", "org.example.editor"}; });
    paste->postPasteKeystrokes();
    EXPECT_TRUE(processEventsUntil([&] { return field.text() == text; }, kTimeout)) << field.output();
    EXPECT_EQ(paste->lastKeyForV(), layout.variant == "dvorak" ? KEY_DOT_ : KEY_V_);
    // Not known: Shift+Insert, which the field takes as one paste of the clipboard
    // although the text is the PRIMARY selection too.
    paste->setFocusedWindowSource({});
    paste->postPasteKeystrokes();
    EXPECT_TRUE(processEventsUntil([&] { return field.text() == text + text; }, kTimeout)) << field.output();
    EXPECT_EQ(paste->lastKeys(), (std::vector<std::uint32_t>{KEY_LEFTSHIFT_, KEY_INSERT_}));
    processEventsFor(milliseconds(200));
    EXPECT_EQ(field.text(), text + text) << "pasted more than once";

    // The seat still reads keys in the user's layout after Plumo typed.
    processEventsFor(milliseconds(100));
    EXPECT_EQ(keyboard.seatLayoutName(), sessionLayout);
    EXPECT_FALSE(clipboard->fellBack());
}

INSTANTIATE_TEST_SUITE_P(Layouts, VirtualKeyboardPasteTest,
                         ::testing::Values(SwayServer::Options{"us", ""}, SwayServer::Options{"de", ""},
                                           SwayServer::Options{"fr", ""}, SwayServer::Options{"us", "dvorak"},
                                           SwayServer::Options{"us", "colemak"},
                                           SwayServer::Options{"us,ru", ""}),
                         [](const ::testing::TestParamInfo<SwayServer::Options>& layout) {
                             std::string name = layout.param.layout;
                             if (!layout.param.variant.empty())
                                 name += "_" + layout.param.variant;
                             std::replace(name.begin(), name.end(), ',', '_');
                             return name;
                         });

// Where the compositor tells which toplevel is active (Sway: the wlroots
// foreign-toplevel protocol), that window's app id chooses the keystroke: an
// ordinary field, then a terminal opened over it.
TEST(ActiveToplevelTest, TheActiveWindowsAppIdChoosesTheKeystroke) {
    QtApplication app("offscreen");
    ASSERT_TRUE(app.ok()) << app.error();
    SwayServer sway;
    ASSERT_TRUE(sway.ok()) << sway.log();
    std::shared_ptr<WaylandConnection> connection = WaylandConnection::connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->knowsActiveWindow());
    EXPECT_EQ(connection->activeAppId(), std::nullopt) << "no window yet";

    WaylandTextField field(sway.clientRuntimeDir());
    ASSERT_TRUE(processEventsUntil([&] { return field.reported("focus"); }, kTimeout)) << field.output();
    ASSERT_TRUE(processEventsUntil([&] { return connection->activeAppId().has_value(); }, kTimeout));
    const std::string fieldId = connection->activeAppId().value();
    EXPECT_FALSE(fieldId.empty());
    EXPECT_EQ(choosePasteShortcut({"", fieldId}).shortcut, PasteShortcut::controlV) << fieldId;

    TempDir folder;
    Process foot({"env", "XDG_RUNTIME_DIR=" + sway.clientRuntimeDir(), "foot", "sleep", "60"},
                 (folder / "foot.log").string());
    ASSERT_TRUE(processEventsUntil([&] { return connection->activeAppId() == "foot"; }, kTimeout))
        << readFile(folder / "foot.log");
    EXPECT_EQ(choosePasteShortcut({"", "foot"}).shortcut, PasteShortcut::controlShiftV);
    foot.terminate();
    // The terminal gone, the field is active again.
    EXPECT_TRUE(processEventsUntil([&] { return connection->activeAppId() == fieldId; }, kTimeout));
}

TEST(VirtualKeyboardPasteLostTest, ACompositorThatWentAwayGetsNothingAndOneLine) {
    QtApplication app("offscreen");
    ASSERT_TRUE(app.ok()) << app.error();
    SwayServer sway;
    ASSERT_TRUE(sway.ok()) << sway.log();
    std::shared_ptr<WaylandConnection> connection = WaylandConnection::connect();
    ASSERT_TRUE(connection);
    auto paste = VirtualKeyboardPaste::create(connection);
    ASSERT_TRUE(paste);
    sway.stop();
    ASSERT_TRUE(processEventsUntil([&] { return connection->lost(); }, kTimeout));
    LogCapture log;
    paste->postPasteKeystrokes();
    paste->postPasteKeystrokes();
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace plumo::test

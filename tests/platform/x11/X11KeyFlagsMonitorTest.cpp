#include "platform/x11/TypedKeyLog.h"
#include "platform/x11/X11KeyFlagsMonitor.h"
#include "platform/x11/XTestPasteKeystroke.h"
#include "support/x11/X11Keys.h"
#include "support/x11/XvfbServer.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib names that clash with Qt's.
#undef KeyPress
#undef KeyRelease

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumo::test {
namespace {

using namespace modifier_flags;

class X11KeyFlagsMonitorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (QCoreApplication::instance())
            return;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "platform_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }

    // Runs the event loop until `done` holds, at most five seconds.
    template <class Pred>
    static bool processEventsUntil(Pred done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return done();
    }
    // Presses or releases the key that carries `keysym`, as a keyboard would (through XTEST).
    static void key(bool down, KeySym keysym) {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        KeyCode keycode = XKeysymToKeycode(display, keysym);
        ASSERT_NE(keycode, 0) << keysym;
        XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
        XCloseDisplay(display);
    }
    static void keydown(KeySym keysym) { key(true, keysym); }
    static void keyup(KeySym keysym) { key(false, keysym); }

    std::vector<std::uint64_t> received;   // the flags after each change
    std::vector<std::uint64_t> shortcuts;  // the flags held at each other key pressed
    KeyFlagsMonitor::Handler recorder() {
        return [this](const FlagsChangedEvent& event) {
            (event.otherKeyDown ? shortcuts : received).push_back(event.modifierFlags);
        };
    }
    bool lastIs(std::uint64_t flags) const { return !received.empty() && received.back() == flags; }

  private:
    static inline QGuiApplication* app_ = nullptr;
};

TEST_F(X11KeyFlagsMonitorTest, GlobalMonitorReportsEveryModifierKeyOfTheSystem) {
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    X11KeyFlagsMonitor monitor;
    auto token = monitor.addGlobalMonitor(recorder());
    ASSERT_TRUE(token.has_value());

    struct Case {
        KeySym key;
        std::uint64_t flags;
    };
    const Case cases[] = {
        {XK_Shift_L, shift | leftShift},
        {XK_Shift_R, shift | rightShift},
        {XK_Control_L, control | leftControl},
        {XK_Control_R, control | rightControl},
        {XK_Alt_L, alt | leftAlt},
        {XK_Alt_R, alt | rightAlt},
        {XK_Super_L, super | leftSuper},
        {XK_Super_R, super | rightSuper},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        received.clear();
        keydown(c.key);
        EXPECT_TRUE(processEventsUntil([&] { return lastIs(c.flags); }));
        keyup(c.key);
        EXPECT_TRUE(processEventsUntil([&] { return lastIs(0); }));
        EXPECT_EQ(received, (std::vector<std::uint64_t>{c.flags, 0}));
    }

    // Two keys together, and a key that is no modifier in between.
    received.clear();
    keydown(XK_Shift_L);
    keydown(XK_a);
    keyup(XK_a);
    keydown(XK_Alt_R);
    keyup(XK_Shift_L);
    keyup(XK_Alt_R);
    EXPECT_TRUE(processEventsUntil([&] { return received.size() >= 4; }));
    EXPECT_EQ(received, (std::vector<std::uint64_t>{shift | leftShift, shift | leftShift | alt | rightAlt,
                                                    alt | rightAlt, 0}));
    EXPECT_EQ(shortcuts, std::vector<std::uint64_t>{shift | leftShift}) << "a with Shift held";
    monitor.removeMonitor(*token);
    EXPECT_FALSE(monitor.rawKeyEventsActive());
}

// Right Ctrl+C is a shortcut, not a hold of Right Ctrl: every key that is no
// modifier, pressed while modifiers are held, is reported once, with the flags
// held; alone, repeated, or a lock key, it is not.
TEST_F(X11KeyFlagsMonitorTest, KeysPressedWithModifiersHeldAreReportedAsShortcuts) {
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    X11KeyFlagsMonitor monitor;
    ASSERT_TRUE(monitor.addGlobalMonitor(recorder()).has_value());
    const std::uint64_t ctrl = control | rightControl;

    // Alone: typing.
    for (KeySym key : {XK_c, XK_Tab, XK_F5}) {
        keydown(key);
        keyup(key);
    }
    // Held Right Ctrl: Caps Lock and Num Lock are modifiers to X, Shift changes the
    // flags, and c, Tab and F5 are shortcuts, c twice (pressed twice), with Shift too.
    keydown(XK_Control_R);
    for (KeySym key : {XK_Caps_Lock, XK_Num_Lock, XK_c, XK_c}) {
        keydown(key);
        keyup(key);
    }
    keydown(XK_Shift_L);
    keydown(XK_Tab);
    keyup(XK_Shift_L);
    // Still held down (as a key held long repeats): one press, however long.
    keydown(XK_F5);
    keydown(XK_F5);
    keyup(XK_F5);
    keyup(XK_Tab);
    keyup(XK_Control_R);
    ASSERT_TRUE(processEventsUntil([&] { return received.size() >= 4 && lastIs(0); }));
    EXPECT_EQ(received, (std::vector<std::uint64_t>{ctrl, ctrl | shift | leftShift, ctrl, 0}));
    EXPECT_EQ(shortcuts, (std::vector<std::uint64_t>{ctrl, ctrl, ctrl | shift | leftShift, ctrl}));

    // The application's own copy of a reported key is not reported again; a key the
    // raw events missed (the server sent none) is reported once, by the local monitor.
    std::vector<std::uint64_t> local;
    ASSERT_TRUE(monitor
                    .addLocalMonitor([&](const FlagsChangedEvent& e) {
                        if (e.otherKeyDown)
                            local.push_back(e.modifierFlags);
                    })
                    .has_value());
    RawKeyRecorder server;
    ASSERT_TRUE(server.ok());
    shortcuts.clear();
    keydown(XK_Control_R);
    keydown(XK_c);
    ASSERT_TRUE(processEventsUntil([&] { return shortcuts.size() == 1 && server.events().size() >= 2; }));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto cKeycode = static_cast<quint32>(XKeysymToKeycode(display, XK_c));
    const auto vKeycode = static_cast<quint32>(XKeysymToKeycode(display, XK_v));
    XCloseDisplay(display);
    QWindow window;
    QKeyEvent sameAsRaw(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, cKeycode, XK_c, 0);
    sameAsRaw.setTimestamp(server.events()[1].time);
    QCoreApplication::sendEvent(&window, &sameAsRaw);
    EXPECT_TRUE(local.empty());
    QKeyEvent missed(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, vKeycode, XK_v, 0);
    QCoreApplication::sendEvent(&window, &missed);
    EXPECT_EQ(local, std::vector<std::uint64_t>{ctrl});
    EXPECT_EQ(shortcuts, std::vector<std::uint64_t>{ctrl});
    keyup(XK_c);
    keyup(XK_Control_R);
    EXPECT_TRUE(processEventsUntil([&] { return lastIs(0); }));
}

TEST_F(X11KeyFlagsMonitorTest, KeysHeldBeforeTheStartCountAsHeld) {
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    keydown(XK_Control_L);
    X11KeyFlagsMonitor monitor;
    ASSERT_TRUE(monitor.addGlobalMonitor(recorder()).has_value());
    keydown(XK_Super_R);
    EXPECT_TRUE(processEventsUntil([&] { return lastIs(control | leftControl | super | rightSuper); }));
    keyup(XK_Control_L);
    keyup(XK_Super_R);
    EXPECT_TRUE(processEventsUntil([&] { return lastIs(0); }));
}

TEST_F(X11KeyFlagsMonitorTest, ARemovedMonitorHearsNothingMore) {
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    X11KeyFlagsMonitor monitor;
    std::vector<std::uint64_t> other;
    auto first = monitor.addGlobalMonitor(recorder());
    auto second =
        monitor.addGlobalMonitor([&](const FlagsChangedEvent& e) { other.push_back(e.modifierFlags); });
    ASSERT_TRUE(first && second);
    monitor.removeMonitor(*first);
    keydown(XK_Shift_R);
    keyup(XK_Shift_R);
    EXPECT_TRUE(processEventsUntil([&] { return other.size() == 2; }));
    EXPECT_TRUE(received.empty());
}

TEST_F(X11KeyFlagsMonitorTest, WithoutADisplayTheGlobalMonitorIsRefusedAndTheLocalOneWorks) {
    struct NoDisplay {
        std::optional<std::string> saved;
        NoDisplay() {
            if (const char* d = std::getenv("DISPLAY"))
                saved = d;
            ::unsetenv("DISPLAY");
        }
        ~NoDisplay() {
            if (saved)
                ::setenv("DISPLAY", saved->c_str(), 1);
        }
    } noDisplay;
    X11KeyFlagsMonitor monitor;
    EXPECT_EQ(monitor.addGlobalMonitor(recorder()), std::nullopt);
    EXPECT_FALSE(monitor.rawKeyEventsActive());

    auto token = monitor.addLocalMonitor(recorder());
    ASSERT_TRUE(token.has_value());
    QWindow window;
    QObject notAWindow;
    struct Event {
        QObject* receiver;
        QEvent::Type type;
        int qtKey;
        quint32 keysym;
        bool autoRepeat;
    };
    const Event events[] = {
        {&window, QEvent::KeyPress, Qt::Key_Shift, XK_Shift_R, false},
        {&window, QEvent::KeyPress, Qt::Key_Shift, XK_Shift_R, true},           // auto-repeat
        {&notAWindow, QEvent::KeyPress, Qt::Key_Control, XK_Control_L, false},  // seen at the window only
        {&window, QEvent::KeyPress, Qt::Key_Control, 0, false},  // no native keysym: from the Qt key
        {&window, QEvent::KeyPress, Qt::Key_A, XK_a, false},
        {&window, QEvent::KeyRelease, Qt::Key_Shift, XK_Shift_R, false},
        {&window, QEvent::KeyRelease, Qt::Key_Control, 0, false},
    };
    for (const Event& e : events) {
        QKeyEvent key(e.type, e.qtKey, Qt::NoModifier, 0, e.keysym, 0, QString(), e.autoRepeat);
        QCoreApplication::sendEvent(e.receiver, &key);
    }
    EXPECT_EQ(received,
              (std::vector<std::uint64_t>{shift | rightShift, shift | rightShift | control | leftControl,
                                          control | leftControl, 0}));
    EXPECT_EQ(shortcuts, std::vector<std::uint64_t>{shift | rightShift | control | leftControl});
    monitor.removeMonitor(*token);
}

TEST_F(X11KeyFlagsMonitorTest, RawEventsKeepComingWhileAnotherClientGrabsTheKeyboard) {
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    X11KeyFlagsMonitor monitor;
    ASSERT_TRUE(monitor.addGlobalMonitor(recorder()).has_value());
    EXPECT_GE(monitor.xinputVersion(), (std::pair{2, 2}));
    const std::vector<std::uint64_t> pressAndRelease{control | rightControl, 0};

    {
        SCOPED_TRACE("press and release during the grab");
        KeyboardGrab grab;
        ASSERT_TRUE(grab.ok());
        keydown(XK_Control_R);
        keyup(XK_Control_R);
        EXPECT_TRUE(processEventsUntil([&] { return received.size() >= 2; }));
        EXPECT_EQ(received, pressAndRelease);
    }
    received.clear();
    {
        SCOPED_TRACE("press before the grab, release during it");
        keydown(XK_Control_R);
        EXPECT_TRUE(processEventsUntil([&] { return lastIs(control | rightControl); }));
        KeyboardGrab grab;
        ASSERT_TRUE(grab.ok());
        keyup(XK_Control_R);
        EXPECT_TRUE(processEventsUntil([&] { return received.size() >= 2; }));
        EXPECT_EQ(received, pressAndRelease);
    }
}

TEST_F(X11KeyFlagsMonitorTest, KeysThisProcessTypesAreNotTheUsers) {
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    auto typed = std::make_shared<TypedKeyLog>();
    X11KeyFlagsMonitor monitor(typed);
    ASSERT_TRUE(monitor.addGlobalMonitor(recorder()).has_value());
    RawKeyRecorder server;
    ASSERT_TRUE(server.ok());

    // The paste shortcut: Control_L and v, through the same XTEST device as the "user" below.
    XTestPasteKeystroke paste(typed);
    paste.postPasteKeystrokes();
    ASSERT_TRUE(processEventsUntil([&] { return server.events().size() >= 4; }));
    EXPECT_TRUE(processEventsUntil([&] { return typed->empty(); })) << "every typed key came back";
    EXPECT_TRUE(received.empty());

    // Another client's XTest typing is someone's keyboard: it counts, the same keys included.
    keydown(XK_Control_L);
    EXPECT_TRUE(processEventsUntil([&] { return lastIs(control | leftControl); }));
    keyup(XK_Control_L);
    EXPECT_TRUE(processEventsUntil([&] { return lastIs(0); }));
    EXPECT_EQ(received, (std::vector<std::uint64_t>{control | leftControl, 0}));

    // A note stands for one event: the next press of that key is the user's again.
    received.clear();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    typed->noteTyped(XKeysymToKeycode(display, XK_Shift_R), true);
    XCloseDisplay(display);
    keydown(XK_Shift_R);  // taken as ours
    keyup(XK_Shift_R);
    keydown(XK_Shift_R);
    keyup(XK_Shift_R);
    EXPECT_TRUE(processEventsUntil([&] { return received.size() >= 2 && typed->empty(); }));
    EXPECT_EQ(received, (std::vector<std::uint64_t>{shift | rightShift, 0}));
}

TEST_F(X11KeyFlagsMonitorTest, TheLocalMonitorReadsTheBaseLevelAndTakesOnlyWhatRawEventsMissed) {
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    X11KeyFlagsMonitor monitor;
    std::vector<std::uint64_t> local;
    auto localToken =
        monitor.addLocalMonitor([&](const FlagsChangedEvent& e) { local.push_back(e.modifierFlags); });
    ASSERT_TRUE(localToken.has_value());

    // What Qt reports for Alt_L pressed while Shift is held: the shifted symbol Meta_L.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    auto altKeycode = static_cast<quint32>(XKeysymToKeycode(display, XK_Alt_L));
    XCloseDisplay(display);
    ASSERT_NE(altKeycode, 0u);
    QWindow window;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Meta, Qt::ShiftModifier, altKeycode, XK_Meta_L, 0);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Meta, Qt::ShiftModifier, altKeycode, XK_Meta_L, 0);
    QCoreApplication::sendEvent(&window, &press);
    EXPECT_EQ(local, (std::vector<std::uint64_t>{alt | leftAlt}));
    QCoreApplication::sendEvent(&window, &release);
    EXPECT_EQ(local, (std::vector<std::uint64_t>{alt | leftAlt, 0}));

    // With raw events flowing, a key they reported reaches the handlers once, through them...
    local.clear();
    ASSERT_TRUE(monitor.addGlobalMonitor(recorder()).has_value());
    RawKeyRecorder server;
    ASSERT_TRUE(server.ok());
    keydown(XK_Alt_L);
    keyup(XK_Alt_L);
    ASSERT_TRUE(processEventsUntil([&] { return received.size() >= 2 && server.events().size() >= 2; }));
    // The application's copies of those events arrive after the raw ones, with the same server time.
    QKeyEvent sameAsRawPress(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier, altKeycode, XK_Alt_L, 0);
    sameAsRawPress.setTimestamp(server.events()[0].time);
    QKeyEvent sameAsRawRelease(QEvent::KeyRelease, Qt::Key_Alt, Qt::AltModifier, altKeycode, XK_Alt_L, 0);
    sameAsRawRelease.setTimestamp(server.events()[1].time);
    QCoreApplication::sendEvent(&window, &sameAsRawPress);
    QCoreApplication::sendEvent(&window, &sameAsRawRelease);
    EXPECT_TRUE(local.empty());
    EXPECT_EQ(received, (std::vector<std::uint64_t>{alt | leftAlt, 0}));

    // ...and one they never reported (the server sent none) through the local monitor.
    received.clear();
    QCoreApplication::sendEvent(&window, &press);
    QCoreApplication::sendEvent(&window, &release);
    EXPECT_EQ(local, (std::vector<std::uint64_t>{alt | leftAlt, 0}));
    EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace plumo::test

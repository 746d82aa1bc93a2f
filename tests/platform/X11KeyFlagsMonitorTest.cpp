/*
 * Exercises X11KeyFlagsMonitor against a real X server started by XvfbServer. Keys are driven
 * through XTEST, and the tests read the modifier flag sets the monitor passes to its handlers. A
 * global monitor hears every key on the display through raw key events; a local monitor reads Qt
 * key events sent to the application's windows. Each test that needs a server starts its own,
 * while the fixture keeps one offscreen QGuiApplication for the whole suite, whose event loop the
 * tests pump so deliveries can arrive. Flags are compared as whole bit sets built from
 * modifier_flags, so a missing or extra side bit fails.
 */
#include "platform/X11KeyFlagsMonitor.h"
#include "support/XvfbServer.h"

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
    // The application is created only if none exists. The offscreen platform needs no display, so
    // the local-monitor test still runs with DISPLAY unset.
    static void SetUpTestSuite() {
        if (QCoreApplication::instance()) return;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // argc and argv are static because QGuiApplication keeps referring to them after its
        // constructor returns.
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
        // The five-second cap turns a missing event into a failed expectation instead of a hung
        // test.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // Each pass processes events for up to 20 ms, then checks the predicate again.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // The predicate is checked once more, so a result that arrived in the last pass still
        // counts.
        return done();
    }
    // Presses or releases the key that carries `keysym`, as a keyboard would (through XTEST).
    static void key(bool down, KeySym keysym) {
        // Each call opens its own connection. XCloseDisplay flushes the queued fake event before
        // closing it.
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        KeyCode keycode = XKeysymToKeycode(display, keysym);
        // A keysym with no key in the server's keymap gives keycode 0, and then no event could be
        // sent.
        ASSERT_NE(keycode, 0) << keysym;
        XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
        XCloseDisplay(display);
    }
    static void keydown(KeySym keysym) { key(true, keysym); }
    static void keyup(KeySym keysym) { key(false, keysym); }

    // Holds every flag set the recorder handler receives, in order. Tests clear it between cases.
    std::vector<std::uint64_t> received;
    KeyFlagsMonitor::Handler recorder() {
        return [this](const FlagsChangedEvent& event) { received.push_back(event.modifierFlags); };
    }
    // True only if something has arrived and the latest set equals flags exactly.
    bool lastIs(std::uint64_t flags) const { return !received.empty() && received.back() == flags; }

private:
    // Declared inline static so the suite hooks share one pointer with no separate definition.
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
    // Each physical key sets the general bit and its side bit. Alt maps to option and Super to
    // command.
    const Case cases[] = {
        {XK_Shift_L, shift | leftShift},       {XK_Shift_R, shift | rightShift},
        {XK_Control_L, control | leftControl}, {XK_Control_R, control | rightControl},
        {XK_Alt_L, option | leftOption},       {XK_Alt_R, option | rightOption},
        {XK_Super_L, command | leftCommand},   {XK_Super_R, command | rightCommand},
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
    // Shift goes down, a plain letter is pressed and released, Alt_R goes down, then both are
    // released. The letter adds no event, so four flag sets arrive.
    keydown(XK_Shift_L);
    keydown(XK_a);
    keyup(XK_a);
    keydown(XK_Alt_R);
    keyup(XK_Shift_L);
    keyup(XK_Alt_R);
    // The test waits for the count instead of a value, because the final 0 alone would not show
    // that the middle sets arrived.
    EXPECT_TRUE(processEventsUntil([&] { return received.size() >= 4; }));
    EXPECT_EQ(received, (std::vector<std::uint64_t>{shift | leftShift, shift | leftShift | option | rightOption,
                                                    option | rightOption, 0}));
    monitor.removeMonitor(*token);
    // With its only monitor removed, the monitor stops taking raw key events.
    EXPECT_FALSE(monitor.rawKeyEventsActive());
}

TEST_F(X11KeyFlagsMonitorTest, KeysHeldBeforeTheStartCountAsHeld) {
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    // Control is down before the monitor exists, so only a read of the keyboard state at start can
    // put its bit into the first event.
    keydown(XK_Control_L);
    X11KeyFlagsMonitor monitor;
    ASSERT_TRUE(monitor.addGlobalMonitor(recorder()).has_value());
    keydown(XK_Super_R);
    // The first event after Super_R goes down must already carry Control.
    EXPECT_TRUE(processEventsUntil([&] { return lastIs(control | leftControl | command | rightCommand); }));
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
    auto second = monitor.addGlobalMonitor([&](const FlagsChangedEvent& e) { other.push_back(e.modifierFlags); });
    ASSERT_TRUE(first && second);
    // Removal affects only the first handler. The second still hears both the press and the
    // release.
    monitor.removeMonitor(*first);
    keydown(XK_Shift_R);
    keyup(XK_Shift_R);
    EXPECT_TRUE(processEventsUntil([&] { return other.size() == 2; }));
    // The fixture's recorder belonged to the removed monitor, so received stays empty.
    EXPECT_TRUE(received.empty());
}

TEST_F(X11KeyFlagsMonitorTest, WithoutADisplayTheGlobalMonitorIsRefusedAndTheLocalOneWorks) {
    // Unsets DISPLAY for the span of the test and puts the earlier value back on destruction, so
    // later tests still find their server.
    struct NoDisplay {
        std::optional<std::string> saved;
        NoDisplay() {
            if (const char* d = std::getenv("DISPLAY")) saved = d;
            ::unsetenv("DISPLAY");
        }
        ~NoDisplay() {
            if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
        }
    } noDisplay;
    X11KeyFlagsMonitor monitor;
    // With no display the global monitor cannot start. It returns no token and takes no raw
    // events.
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
    // Expected result: Shift_R press, Control added, Shift released, Control released. The
    // auto-repeat, the event to a plain QObject and the letter A add nothing. The press with
    // keysym 0 is classed from Qt::Key_Control, which yields the left side.
    const Event events[] = {
        {&window, QEvent::KeyPress, Qt::Key_Shift, XK_Shift_R, false},
        {&window, QEvent::KeyPress, Qt::Key_Shift, XK_Shift_R, true},      // auto-repeat
        {&notAWindow, QEvent::KeyPress, Qt::Key_Control, XK_Control_L, false},  // seen at the window only
        {&window, QEvent::KeyPress, Qt::Key_Control, 0, false},           // no native keysym: from the Qt key
        {&window, QEvent::KeyPress, Qt::Key_A, XK_a, false},
        {&window, QEvent::KeyRelease, Qt::Key_Shift, XK_Shift_R, false},
        {&window, QEvent::KeyRelease, Qt::Key_Control, 0, false},
    };
    for (const Event& e : events) {
        // Each event carries scan code 0 and the listed keysym as its native virtual key.
        QKeyEvent key(e.type, e.qtKey, Qt::NoModifier, 0, e.keysym, 0, QString(), e.autoRepeat);
        QCoreApplication::sendEvent(e.receiver, &key);
    }
    EXPECT_EQ(received, (std::vector<std::uint64_t>{shift | rightShift, shift | rightShift | control | leftControl,
                                                    control | leftControl, 0}));
    monitor.removeMonitor(*token);
}

TEST_F(X11KeyFlagsMonitorTest, TheLocalMonitorReadsTheBaseLevelAndStaysQuietWhileRawEventsFlow) {
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    X11KeyFlagsMonitor monitor;
    std::vector<std::uint64_t> local;
    auto localToken = monitor.addLocalMonitor([&](const FlagsChangedEvent& e) { local.push_back(e.modifierFlags); });
    ASSERT_TRUE(localToken.has_value());

    // What Qt reports for Alt_L pressed while Shift is held: the shifted symbol Meta_L.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // The keycode of Alt_L in this server's keymap goes in as the native scan code below.
    auto altKeycode = static_cast<quint32>(XKeysymToKeycode(display, XK_Alt_L));
    XCloseDisplay(display);
    ASSERT_NE(altKeycode, 0u);
    QWindow window;
    // Qt names the key Meta and gives XK_Meta_L, yet the monitor must report left option. So it
    // looks up the unshifted symbol of the keycode instead of trusting the keysym it was given.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Meta, Qt::ShiftModifier, altKeycode, XK_Meta_L, 0);
    QCoreApplication::sendEvent(&window, &press);
    EXPECT_EQ(local, (std::vector<std::uint64_t>{option | leftOption}));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Meta, Qt::ShiftModifier, altKeycode, XK_Meta_L, 0);
    QCoreApplication::sendEvent(&window, &release);

    // With the raw events flowing they report the application's keys too.
    local.clear();
    // Once raw events flow, the local monitor stays silent, so the same keystroke is not reported
    // twice.
    ASSERT_TRUE(monitor.addGlobalMonitor(recorder()).has_value());
    QCoreApplication::sendEvent(&window, &press);
    QCoreApplication::sendEvent(&window, &release);
    EXPECT_TRUE(local.empty());
}

}  // namespace
}  // namespace plumo::test

// Text delivery into a real Qt text field on a private X display: the clipboard
// is the X CLIPBOARD selection and the paste is typed through XTest.

#include "ManagerHarness.h"
#include "core/HotkeyManager.h"
#include "platform/qt/QtClipboard.h"
#include "platform/x11/TypedKeyLog.h"
#include "platform/x11/X11KeyFlagsMonitor.h"
#include "platform/x11/XTestPasteKeystroke.h"
#include "support/LogCapture.h"
#include "support/QtApplication.h"
#include "support/X11Clipboard.h"
#include "support/X11Keys.h"
#include "support/XcbQtSuite.h"
#include "support/XvfbServer.h"

#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

// Last: Xlib's macros (None, Bool, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace plumo::test {
namespace {

using std::chrono::milliseconds;

class CountingPasteKeystroke final : public PasteKeystroke {
  public:
    int count = 0;
    void postPasteKeystrokes() override {
        ++count;
        real_.postPasteKeystrokes();
    }

  private:
    XTestPasteKeystroke real_;
};

class TextDeliveryX11 : public XcbQtSuite {
  protected:
    void SetUp() override {
        XcbQtSuite::SetUp();
        if (setUpFailedOrSkipped())
            return;

        // The application that should receive the text.
        ASSERT_TRUE(field_.show()) << "the field did not get the keyboard focus";

        harness_.settings =
            std::make_unique<SettingsManager>(harness_.defaults, harness_.audioHardware, harness_.loginItem);
        auto d = harness_.dependencies();
        harness_.manager = TranscriptionManager::create(
            *harness_.settings,
            {d.scheduler, d.defaults, d.audioHardware, d.microphone, d.audioEngines, d.audioConverters,
             d.speechEngines, clipboard_, keystroke_, d.overlay, d.documentsFolder, d.resourcePath});
    }

    void TearDown() override {
        if (layoutChanged_) {
            lockKeyboardGroup(0);
            setKeyboardLayout("us");
        }
        field_.close();
        processEventsFor(milliseconds(10));
    }

    // The key code that carries `keysym` now, as another program reads the keymap.
    static std::uint32_t keycodeOf(KeySym keysym) {
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return 0;
        std::uint32_t keycode = XKeysymToKeycode(display, keysym);
        XCloseDisplay(display);
        return keycode;
    }

    bool layoutChanged_ = false;

    // Lets the paste delay pass, then waits until the field shows `expected`.
    bool pasteArrives(const QString& expected, milliseconds delay = milliseconds(50)) {
        harness_.scheduler.advance(delay);
        return processEventsUntil([&] { return field_.text() == expected; });
    }

    ManagerHarness harness_;
    QtClipboard clipboard_;
    CountingPasteKeystroke keystroke_;
    FocusedField field_;
};

TEST_F(TextDeliveryX11, FocusedFieldReceivesTheTextExactlyOnce) {
    const std::string text = "Grüße aus Plumo, 42 – done.";
    harness_.manager->copyToClipboardAndPaste(text);

    EXPECT_TRUE(pasteArrives(QString::fromStdString(text))) << "field shows: " << field_.text().toStdString();
    // Give a stray second paste the chance to arrive before judging.
    processEventsFor(milliseconds(150));
    EXPECT_EQ(field_.text().toStdString(), text);
    EXPECT_EQ(keystroke_.count, 1);
    EXPECT_EQ(clipboardAsSeenByAnotherProgram(), text);
}

// The focused window chooses the shortcut: this program's own window is an ordinary
// one (Ctrl+V); once it names itself nowhere, the paste is Shift+Insert, which the
// field takes as one paste of the CLIPBOARD although the text is PRIMARY too. Either
// way one line says what was typed.
TEST_F(TextDeliveryX11, AWindowThatIsNotKnownGetsShiftInsertAndPastesOnce) {
    LogCapture log;
    const std::uint32_t control = keycodeOf(XK_Control_L);
    const std::uint32_t shift = keycodeOf(XK_Shift_L);
    const std::uint32_t insert = keycodeOf(XK_Insert);
    const std::uint32_t v = keycodeOf(XK_v);
    {
        RawKeyRecorder typed;
        harness_.manager->copyToClipboardAndPaste("one");
        EXPECT_TRUE(pasteArrives("one")) << field_.text().toStdString();
        EXPECT_EQ(typed.events(), (std::vector<RawKeyRecorder::Event>{
                                      {control, true}, {v, true}, {v, false}, {control, false}}));
    }

    QWidget* window = QApplication::activeWindow();
    ASSERT_NE(window, nullptr);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XDeleteProperty(display, static_cast<Window>(window->winId()), XInternAtom(display, "WM_CLASS", False));
    XCloseDisplay(display);

    RawKeyRecorder typed;
    harness_.manager->copyToClipboardAndPaste("two");
    EXPECT_TRUE(pasteArrives("onetwo")) << field_.text().toStdString();
    processEventsFor(milliseconds(150));
    EXPECT_EQ(field_.text().toStdString(), "onetwo");
    EXPECT_EQ(typed.events(), (std::vector<RawKeyRecorder::Event>{
                                  {shift, true}, {insert, true}, {insert, false}, {shift, false}}));
    EXPECT_EQ(clipboardAsSeenByAnotherProgram(), "two");
    EXPECT_EQ(clipboardAsSeenByAnotherProgram("PRIMARY"), "two");

    std::vector<std::string> pasteLines;
    for (const auto& line : log.lines()) {
        if (line.find("[Paste]") != std::string::npos)
            pasteLines.push_back(line);
    }
    ASSERT_EQ(pasteLines.size(), 2u);
    EXPECT_EQ(pasteLines[0].rfind("stdout: [Paste] Typed Ctrl+V through XTest into the focused window (", 0),
              0u)
        << pasteLines[0];
    EXPECT_EQ(pasteLines[1],
              "stdout: [Paste] Typed Shift+Insert through XTest (the focused window is not known).");
}

TEST_F(TextDeliveryX11, AutoPasteOffChangesNeitherClipboardNorField) {
    clipboard_.setString("what the user copied");
    harness_.settings->autoCopyToClipboard.set(false);

    harness_.manager->copyToClipboardAndPaste("dictated");
    harness_.scheduler.advance(milliseconds(500));
    processEventsFor(milliseconds(150));

    EXPECT_EQ(field_.text(), QString());
    EXPECT_EQ(keystroke_.count, 0);
    EXPECT_EQ(clipboardAsSeenByAnotherProgram(), "what the user copied");
}

TEST_F(TextDeliveryX11, QuickSuccessionPastesTheSecondTextLast) {
    harness_.manager->copyToClipboardAndPaste("first");
    harness_.scheduler.advance(milliseconds(10));
    harness_.manager->copyToClipboardAndPaste("second");

    // Both shortcuts are typed after the second write, so both paste it.
    EXPECT_TRUE(pasteArrives("second", milliseconds(40))) << field_.text().toStdString();
    EXPECT_TRUE(pasteArrives("secondsecond", milliseconds(10))) << field_.text().toStdString();
    EXPECT_EQ(keystroke_.count, 2);
    EXPECT_EQ(clipboardAsSeenByAnotherProgram(), "second");
}

TEST_F(TextDeliveryX11, ThePasteTypesTheKeyOfVOnTheCurrentLayout) {
    const std::uint32_t control = keycodeOf(XK_Control_L);
    struct Case {
        const char* layout;
        const char* variant;
        int group;
        // The key that types v there; 0: the layout has none, the key of V on a US layout stands in.
        KeySym v;
        bool fieldPastes;
    };
    const Case cases[] = {
        {"us", "", 0, XK_v, true},
        {"de", "", 0, XK_v, true},
        {"fr", "", 0, XK_v, true},
        {"us", "dvorak", 0, XK_v, true},  // v sits elsewhere
        {"us", "colemak", 0, XK_v, true},
        {"us,ru", ",", 1, XK_v, true},  // Cyrillic active, Latin in the other group
        // No Latin letters at all: the whole shortcut is typed, but Qt's own field reads no
        // Ctrl+V in it (toolkits that read shortcuts by key position do).
        {"ru", "", 0, 0, false},
        {"gr", "", 0, 0, false},
    };
    layoutChanged_ = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.variant);
        ASSERT_TRUE(setKeyboardLayout(c.layout, c.variant));
        ASSERT_TRUE(lockKeyboardGroup(c.group));
        processEventsFor(milliseconds(50));  // the toolkit reads the new keymap
        const std::uint32_t v = c.v != 0 ? keycodeOf(c.v) : XTestPasteKeystroke::usLayoutV;
        ASSERT_NE(v, 0u);

        field_.close();
        ASSERT_TRUE(field_.show());
        RawKeyRecorder typed;
        ASSERT_TRUE(typed.ok());
        harness_.manager->copyToClipboardAndPaste("pasted");
        harness_.scheduler.advance(milliseconds(50));
        ASSERT_TRUE(processEventsUntil([&] { return typed.events().size() >= 4; }));
        EXPECT_EQ(typed.events(), (std::vector<RawKeyRecorder::Event>{
                                      {control, true}, {v, true}, {v, false}, {control, false}}));
        if (c.fieldPastes) {
            EXPECT_TRUE(processEventsUntil([&] { return field_.text() == "pasted"; }))
                << field_.text().toStdString();
        }
    }
}

TEST_F(TextDeliveryX11, AHeldModifierDelaysThePasteUntilItIsReleased) {
    const KeySym modifiers[] = {XK_Shift_L, XK_Alt_L, XK_Super_R, XK_ISO_Level3_Shift};
    QString expected;
    for (KeySym held : modifiers) {
        SCOPED_TRACE(held);
        if (keycodeOf(held) == 0)
            continue;
        ASSERT_TRUE(pressKey(held, true));
        harness_.manager->copyToClipboardAndPaste("x");
        harness_.scheduler.advance(milliseconds(50));
        // Ctrl+Shift+V, Ctrl+Alt+V... would be other shortcuts: nothing is typed yet.
        processEventsFor(milliseconds(200));
        EXPECT_EQ(field_.text(), expected);
        ASSERT_TRUE(pressKey(held, false));
        expected += "x";
        EXPECT_TRUE(processEventsUntil([&] { return field_.text() == expected; }))
            << field_.text().toStdString();
    }
    EXPECT_EQ(keystroke_.count, 4);
}

TEST_F(TextDeliveryX11, APasteWhoseModifierIsNeverReleasedIsGivenUp) {
    XTestPasteKeystroke paste(nullptr, milliseconds(100));
    ASSERT_TRUE(pressKey(XK_Shift_L, true));
    RawKeyRecorder typed;
    paste.postPasteKeystrokes();
    processEventsFor(milliseconds(400));
    ASSERT_TRUE(pressKey(XK_Shift_L, false));
    processEventsFor(milliseconds(200));
    const std::uint32_t shift = keycodeOf(XK_Shift_L);
    EXPECT_EQ(typed.events(), (std::vector<RawKeyRecorder::Event>{{shift, false}}));
}

// The key monitor and the paste of one application, with each push-to-talk key:
// the Ctrl+V that Plumo types must never start a recording.
TEST_F(TextDeliveryX11, ThePasteShortcutIsNeverTakenForThePushToTalkKey) {
    auto typedKeys = std::make_shared<TypedKeyLog>();
    X11KeyFlagsMonitor monitor(typedKeys);
    XTestPasteKeystroke paste(typedKeys);
    HotkeyManager hotkeys(monitor);
    int downs = 0;
    int ups = 0;
    hotkeys.onKeyDown = [&] { ++downs; };
    hotkeys.onKeyUp = [&] { ++ups; };
    clipboard_.setString("v");
    QString expected;
    for (HotkeyModifier key : allHotkeyModifiers) {
        SCOPED_TRACE(std::string(rawValue(key)));
        hotkeys.modifier = key;
        hotkeys.isHeld = false;
        hotkeys.startMonitoring();
        ASSERT_TRUE(monitor.rawKeyEventsActive());
        paste.postPasteKeystrokes();
        expected += "v";
        // Pasted into this application's own field: the local monitor sees the keys too.
        ASSERT_TRUE(processEventsUntil([&] { return field_.text() == expected && typedKeys->empty(); }))
            << field_.text().toStdString();
        processEventsFor(milliseconds(20));
        EXPECT_EQ(downs, 0);
        EXPECT_FALSE(hotkeys.isHeld);
    }
    // The same key from a keyboard is the user's.
    hotkeys.modifier = HotkeyModifier::leftControl;
    hotkeys.startMonitoring();
    ASSERT_TRUE(pressKey(XK_Control_L, true));
    EXPECT_TRUE(processEventsUntil([&] { return downs == 1; }));
    ASSERT_TRUE(pressKey(XK_Control_L, false));
    EXPECT_TRUE(processEventsUntil([&] { return ups == 1; }));
    hotkeys.stopMonitoring();
}

}  // namespace
}  // namespace plumo::test

/*
 * Table-tests how the paste keystroke is chosen from the focused window's instance and class
 * names, and how the log line reporting that choice is worded. choosePasteShortcut takes a
 * FocusedWindow and returns a PasteChoice holding the shortcut and a terminal flag. pasteLogLine
 * formats that choice together with the window and the name of the route the keystroke was typed
 * through.
 */
#include "platform/PasteShortcut.h"

#include <gtest/gtest.h>

#include <string>

namespace plumo {
namespace {

TEST(PasteShortcut, TheFocusedWindowChoosesTheKeystroke) {
    // One row holds the window's two names and the shortcut and terminal flag expected for them.
    struct Case {
        const char* instance;
        const char* windowClass;
        PasteShortcut shortcut;
        bool terminal;
    };
    // The rows cover X11 instance and class pairs and Wayland app ids. For an app id the instance
    // is empty and only the class carries the name.
    const Case cases[] = {
        // Nothing known: the keystroke every kind of window pastes with.
        {"", "", PasteShortcut::shiftInsert, false},
        // Ordinary windows keep the usual shortcut.
        {"plumo_tests", "plumo_tests", PasteShortcut::controlV, false},
        {"gedit", "Gedit", PasteShortcut::controlV, false},
        {"", "org.mozilla.firefox", PasteShortcut::controlV, false},
        {"Navigator", "firefox-esr", PasteShortcut::controlV, false},
        {"", "terminal-notes", PasteShortcut::controlV, false},  // only whole names count
        // X11 terminals by WM_CLASS, in either case.
        {"xterm", "XTerm", PasteShortcut::shiftInsert, true},
        {"xterm", "UXTerm", PasteShortcut::shiftInsert, true},
        {"urxvt", "URxvt", PasteShortcut::shiftInsert, true},
        {"st-256color", "st-256color", PasteShortcut::shiftInsert, true},
        {"gnome-terminal-server", "Gnome-terminal", PasteShortcut::controlShiftV, true},
        {"konsole", "konsole", PasteShortcut::controlShiftV, true},
        {"kitty", "kitty", PasteShortcut::controlShiftV, true},
        {"Alacritty", "Alacritty", PasteShortcut::controlShiftV, true},
        // A user-chosen instance name does not hide the class.
        {"scratchpad", "XTerm", PasteShortcut::shiftInsert, true},
        {"dropdown", "kitty", PasteShortcut::controlShiftV, true},
        // Wayland app ids.
        {"", "foot", PasteShortcut::controlShiftV, true},
        {"", "footclient", PasteShortcut::controlShiftV, true},
        {"", "org.gnome.Terminal", PasteShortcut::controlShiftV, true},
        {"", "org.kde.konsole", PasteShortcut::controlShiftV, true},
        {"", "Alacritty", PasteShortcut::controlShiftV, true},
    };
    for (const Case& c : cases) {
        // The trace names the row, so a failure shows which pair of names went wrong.
        SCOPED_TRACE(std::string(c.instance) + " / " + c.windowClass);
        const PasteChoice choice = choosePasteShortcut({c.instance, c.windowClass});
        EXPECT_EQ(choice.shortcut, c.shortcut);
        EXPECT_EQ(choice.terminal, c.terminal);
    }
}

TEST(PasteShortcut, TheLogLineNamesRoadKeystrokeAndWindow) {
    // For a known terminal the line names the keystroke, the route passed in, and the class in
    // parentheses.
    const FocusedWindow foot{"", "foot"};
    EXPECT_EQ(pasteLogLine(choosePasteShortcut(foot), foot, "the virtual-keyboard protocol"),
              "[Paste] Typed Ctrl+Shift+V through the virtual-keyboard protocol into the focused terminal "
              "(foot).");
    // A default FocusedWindow has both names empty, so the line says the window is not known and
    // uses the fallback Shift+Insert.
    const FocusedWindow none;
    EXPECT_EQ(pasteLogLine(choosePasteShortcut(none), none, "XTest"),
              "[Paste] Typed Shift+Insert through XTest (the focused window is not known).");
    // Another program's name never breaks the line.
    const FocusedWindow odd{"x", "two\nlines\x1b[31m"};
    // The newline and the escape byte in the class each come out as '?', so the class cannot split
    // the log line or add terminal control codes to it. The instance "x" does not appear in the
    // line.
    EXPECT_EQ(pasteLogLine(choosePasteShortcut(odd), odd, "XTest"),
              "[Paste] Typed Ctrl+V through XTest into the focused window (two?lines?[31m).");
}

}  // namespace
}  // namespace plumo

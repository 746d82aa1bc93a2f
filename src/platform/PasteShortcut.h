#pragma once

#include <string>
#include <string_view>

namespace plumo {

// The keystroke that makes the focused window paste, chosen from what is known
// about that window. Ctrl+V is the paste shortcut of ordinary windows, but a
// terminal reads it as the byte 0x16 ("insert the next key literally" in a shell,
// block selection in Vim), so it is never typed into one:
// - a known terminal gets its own paste: Ctrl+Shift+V (CLIPBOARD) in the terminals
//   that bind it, Shift+Insert in those that do not (xterm, rxvt, st), which
//   pastes the PRIMARY selection there;
// - any other known window gets Ctrl+V;
// - an unknown window (no focused window, or one that names itself nowhere) gets
//   Shift+Insert, which every kind of window takes as a paste: toolkits' text
//   fields (Qt, GTK, Chromium, Firefox) paste the CLIPBOARD with it and terminals
//   paste the CLIPBOARD or the PRIMARY selection. The text is offered as both, so
//   either way the same text arrives, once.
enum class PasteShortcut { controlV, controlShiftV, shiftInsert };

// What is known of the window that has the keyboard focus: on X11 the two names
// of its WM_CLASS (instance, then class); on Wayland its app id (in `windowClass`).
// Both empty: nothing is known.
struct FocusedWindow {
    std::string instance;
    std::string windowClass;

    bool known() const { return !instance.empty() || !windowClass.empty(); }
};

struct PasteChoice {
    PasteShortcut shortcut;
    // Whether the window is a terminal Plumo knows.
    bool terminal;
};

PasteChoice choosePasteShortcut(const FocusedWindow& window);

// "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert", for the log.
const char* shortcutName(PasteShortcut shortcut);

// The one line that says how a dictation's text was delivered, e.g.
// "[Paste] Typed Ctrl+Shift+V through XTest into the focused terminal (foot)."
std::string pasteLogLine(const PasteChoice& choice, const FocusedWindow& window, std::string_view road);

}  // namespace plumo

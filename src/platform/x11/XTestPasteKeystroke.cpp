#include "platform/x11/XTestPasteKeystroke.h"

#include "platform/KeyForLetter.h"
#include "platform/Log.h"
#include "platform/x11/FocusedX11Window.h"
#include "platform/x11/TypedKeyLog.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>

namespace plumo {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Where the evdev key codes have Control_L, Shift_L and Insert, for a keymap that somehow lacks them.
constexpr KeyCode evdevControlL = 37;
constexpr KeyCode evdevShiftL = 50;
constexpr KeyCode evdevInsert = 118;

unsigned int ownModifiers(PasteShortcut shortcut) {
    switch (shortcut) {
        case PasteShortcut::controlV:
            return ControlMask;
        case PasteShortcut::controlShiftV:
            return ControlMask | ShiftMask;
        case PasteShortcut::shiftInsert:
            return ShiftMask;
    }
    return 0;
}

// Modifiers held or latched right now that would change the shortcut; its own do not.
unsigned int modifiersInTheWay(Display* display, PasteShortcut shortcut) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success)
        return 0;
    return (state.base_mods | state.latched_mods) & ~(ownModifiers(shortcut) | LockMask);
}

KeyCode keycodeOr(Display* display, KeySym keysym, KeyCode fallback) {
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    return keycode != 0 ? keycode : fallback;
}

}  // namespace

XTestPasteKeystroke::XTestPasteKeystroke(std::shared_ptr<TypedKeyLog> typedKeys,
                                         std::chrono::milliseconds modifierWait)
    : typedKeys_(std::move(typedKeys)), retry_(modifierWait) {}

XTestPasteKeystroke::~XTestPasteKeystroke() = default;

void XTestPasteKeystroke::postPasteKeystrokes() {
    retry_.start([this] { return typeUnlessModifiersHeld(); });
}

bool XTestPasteKeystroke::typeUnlessModifiersHeld() {
    // A connection of our own for each attempt: the keystroke is rare, and this
    // keeps it independent of the toolkit's connection.
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        printLine("[Paste] The X display cannot be opened; the text is on the clipboard but was not pasted.");
        return true;  // nothing can be typed; nothing to wait for
    }
    // Without the extension a fake event would be a protocol error, which Xlib's
    // default handler answers by ending the program.
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor)) {
        printLine("[Paste] The X server offers no XTest; the text is on the clipboard but was not pasted.");
        return true;
    }
    const FocusedWindow window = focusedX11Window(display.get());
    const PasteChoice choice = choosePasteShortcut(window);
    if (modifiersInTheWay(display.get(), choice.shortcut) != 0)
        return false;

    // Up to three keys: the modifiers in order, then the key, released in reverse.
    KeyCode keys[3] = {};
    int count = 0;
    switch (choice.shortcut) {
        case PasteShortcut::controlV:
            keys[count++] = keycodeOr(display.get(), XK_Control_L, evdevControlL);
            keys[count++] = static_cast<KeyCode>(keycodeForV(display.get()));
            break;
        case PasteShortcut::controlShiftV:
            keys[count++] = keycodeOr(display.get(), XK_Control_L, evdevControlL);
            keys[count++] = keycodeOr(display.get(), XK_Shift_L, evdevShiftL);
            keys[count++] = static_cast<KeyCode>(keycodeForV(display.get()));
            break;
        case PasteShortcut::shiftInsert:
            keys[count++] = keycodeOr(display.get(), XK_Shift_L, evdevShiftL);
            keys[count++] = keycodeOr(display.get(), XK_Insert, evdevInsert);
            break;
    }
    const auto type = [&](KeyCode key, bool down) {
        // A key the keyboard map does not have is skipped; the others are still typed.
        if (key == 0)
            return;
        if (typedKeys_)
            typedKeys_->noteTyped(key, down);
        XTestFakeKeyEvent(display.get(), key, down ? True : False, CurrentTime);
    };
    for (int i = 0; i < count; ++i) type(keys[i], true);
    for (int i = count - 1; i >= 0; --i) type(keys[i], false);
    XSync(display.get(), False);
    lastChoice_ = choice;
    lastWindow_ = window;
    printLine(pasteLogLine(choice, window, "XTest"));
    return true;
}

std::uint32_t XTestPasteKeystroke::keycodeForV(Display* display) {
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    XkbStateRec state{};
    const int current = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;

    const auto found =
        findUnshiftedKey(static_cast<std::uint32_t>(minKeycode), static_cast<std::uint32_t>(maxKeycode),
                         XkbNumKbdGroups, current, XK_v, [display](std::uint32_t keycode, int group) {
                             return static_cast<std::uint32_t>(
                                 XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), group, 0));
                         });
    if (found)
        return *found;
    if (static_cast<int>(usLayoutV) >= minKeycode && static_cast<int>(usLayoutV) <= maxKeycode)
        return usLayoutV;
    return 0;
}

}  // namespace plumo

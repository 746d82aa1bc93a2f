#include "platform/x11/XTestPasteKeystroke.h"

#include "platform/KeyForLetter.h"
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

// Control_L under the evdev key codes, for a keymap that somehow lacks it.
constexpr KeyCode evdevControlL = 37;

// Modifiers held or latched right now that would change the shortcut; Ctrl is part of it.
unsigned int modifiersInTheWay(Display* display) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success)
        return 0;
    return (state.base_mods | state.latched_mods) & ~static_cast<unsigned int>(ControlMask | LockMask);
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
    if (!display)
        return true;  // nothing can be typed; nothing to wait for
    // Without the extension a fake event would be a protocol error, which Xlib's
    // default handler answers by ending the program.
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor))
        return true;
    if (modifiersInTheWay(display.get()) != 0)
        return false;

    KeyCode control = XKeysymToKeycode(display.get(), XK_Control_L);
    if (control == 0)
        control = evdevControlL;
    const auto v = static_cast<KeyCode>(keycodeForV(display.get()));
    const struct {
        KeyCode key;
        bool down;
    } events[] = {{control, true}, {v, true}, {v, false}, {control, false}};
    for (const auto& event : events) {
        // A key the keyboard map does not have is skipped; the others are still typed.
        if (event.key == 0)
            continue;
        if (typedKeys_)
            typedKeys_->noteTyped(event.key, event.down);
        XTestFakeKeyEvent(display.get(), event.key, event.down ? True : False, CurrentTime);
    }
    XSync(display.get(), False);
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

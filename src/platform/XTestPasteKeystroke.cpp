#include "platform/XTestPasteKeystroke.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>

namespace plumo {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

}  // namespace

void XTestPasteKeystroke::postPasteKeystrokes() {
    // A connection of our own for each paste: the keystroke is rare, and this
    // keeps it independent of the toolkit's connection.
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display)
        return;
    // Without the extension a fake event would be a protocol error, which Xlib's
    // default handler answers by ending the program.
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor))
        return;

    const KeyCode control = XKeysymToKeycode(display.get(), XK_Control_L);
    const KeyCode v = XKeysymToKeycode(display.get(), XK_v);
    const struct {
        KeyCode key;
        bool down;
    } events[] = {{control, true}, {v, true}, {v, false}, {control, false}};
    for (const auto& event : events) {
        // A key the keyboard map does not have is skipped; the others are still typed.
        if (event.key == 0)
            continue;
        XTestFakeKeyEvent(display.get(), event.key, event.down ? True : False, CurrentTime);
    }
    XSync(display.get(), False);
}

}  // namespace plumo

#include "platform/x11/X11AccessibilityTrust.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <memory>

namespace plumo {

X11AccessibilityTrust::X11AccessibilityTrust(std::string display) : display_(std::move(display)) {}

bool X11AccessibilityTrust::isTrusted() {
    const std::unique_ptr<Display, int (*)(Display*)> display(
        XOpenDisplay(display_.empty() ? nullptr : display_.c_str()), XCloseDisplay);
    if (!display)
        return false;

    int opcode = 0;
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error))
        return false;
    int major = 2;
    int minor = 0;
    if (XIQueryVersion(display.get(), &major, &minor) != Success || major < 2)
        return false;

    int testEvent = 0;
    int testError = 0;
    int testMajor = 0;
    int testMinor = 0;
    return XTestQueryExtension(display.get(), &testEvent, &testError, &testMajor, &testMinor) == True;
}

}  // namespace plumo

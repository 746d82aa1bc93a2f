/*
 * Each query opens its own connection to the X display and closes it on return, so isTrusted and
 * whatIsMissing each see the server as it is at that moment. Checking happens in order: whether
 * the display opens at all, then XInput 2, then XTEST.
 */
#include "platform/x11/X11AccessibilityTrust.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <memory>

namespace plumo {

X11AccessibilityTrust::X11AccessibilityTrust(std::string display) : display_(std::move(display)) {}

X11AccessibilityTrust::Extensions X11AccessibilityTrust::extensions() const {
    Extensions found;
    // An empty name passes null, so Xlib uses $DISPLAY. The unique_ptr closes the connection on
    // every return path.
    const std::unique_ptr<Display, int (*)(Display*)> display(
        XOpenDisplay(display_.empty() ? nullptr : display_.c_str()), XCloseDisplay);
    if (!display)
        return found;
    found.display = true;

    int opcode = 0;
    int event = 0;
    int error = 0;
    if (XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error)) {
        // Asks for version 2.0. The server answers with the version it will use, so any major
        // version of 2 or higher is accepted.
        int major = 2;
        int minor = 0;
        found.xinput2 = XIQueryVersion(display.get(), &major, &minor) == Success && major >= 2;
    }

    int testEvent = 0;
    int testError = 0;
    int testMajor = 0;
    int testMinor = 0;
    found.xtest = XTestQueryExtension(display.get(), &testEvent, &testError, &testMajor, &testMinor) == True;
    return found;
}

bool X11AccessibilityTrust::isTrusted() {
    const Extensions found = extensions();
    return found.display && found.xinput2 && found.xtest;
}

std::string X11AccessibilityTrust::whatIsMissing() {
    const Extensions found = extensions();
    // Without a display there is nothing to name.
    if (!found.display || (found.xinput2 && found.xtest))
        return {};
    std::string text;
    if (!found.xinput2)
        text +=
            "This X server does not offer the XInput 2 extension, which Plumo needs to notice the "
            "push-to-talk key while you work in other windows. The record button still works.";
    if (!found.xtest) {
        if (!text.empty())
            text += ' ';
        text +=
            "This X server does not offer the XTEST extension, which Plumo needs to paste the transcribed "
            "text into other windows. The text is left on the clipboard; paste it with Ctrl+V.";
    }
    // The closing sentence agrees in number with the missing extensions. For example, when only
    // XTEST is missing, the text ends with "... paste it with Ctrl+V. X servers offer it unless
    // ...".
    return text + (!found.xinput2 && !found.xtest
                       ? " X servers offer both unless they were started with them turned off."
                       : " X servers offer it unless they were started with it turned off.");
}

}  // namespace plumo

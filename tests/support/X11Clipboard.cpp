/*
 * Reads an X selection as a separate client would. It opens its own display connection and a 1x1
 * window, then asks the selection's owner to convert it to UTF8_STRING into a property on that
 * window. It waits for SelectionNotify while processing Qt events, so an owner in this same
 * process can answer.
 */
#include "support/X11Clipboard.h"

#include "support/QtApplication.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <climits>

namespace plumo::test {

std::optional<std::string> clipboardAsSeenByAnotherProgram(const char* selection) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    Window requestor = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(display, selection, False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom property = XInternAtom(display, "PLUMO_TEST_CLIPBOARD", False);
    XConvertSelection(display, clipboard, utf8, property, requestor, CurrentTime);
    XFlush(display);

    XEvent event{};
    // Uses the default five-second timeout; without an answer the result is nullopt.
    bool answered = processEventsUntil(
        [&] { return XCheckTypedWindowEvent(display, requestor, SelectionNotify, &event) == True; });
    std::optional<std::string> text;
    // A property of None means the owner refused the conversion.
    if (answered && event.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        // LONG_MAX / 4 asks for the whole property in 32-bit units, and True deletes it once read;
        // only 8-bit data counts as text.
        if (XGetWindowProperty(display, requestor, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                               &format, &count, &remaining, &data) == Success &&
            data && format == 8) {
            text = std::string(reinterpret_cast<char*>(data), count);
        }
        if (data)
            XFree(data);
    }
    XDestroyWindow(display, requestor);
    XCloseDisplay(display);
    return text;
}

}  // namespace plumo::test

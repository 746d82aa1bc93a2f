/*
 * Drives and observes the X keyboard from outside the code under test, each helper on its own
 * Display connection to $DISPLAY. pressKey and lockKeyboardGroup open and close a connection per
 * call, while KeyboardGrab and RawKeyRecorder hold one for their lifetime. RawKeyRecorder selects
 * raw key events in its constructor, and each events() call drains the queue into events_, which
 * keeps growing across calls.
 */
#include "support/x11/X11Keys.h"

#include "support/process/Process.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <array>
#include <cstdlib>

namespace plumo::test {

bool pressKey(unsigned long keysym, bool down) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // Keycode 0 means no key in the current keymap carries the keysym: no event is sent and the
    // call returns false.
    KeyCode keycode = XKeysymToKeycode(display, static_cast<KeySym>(keysym));
    if (keycode != 0)
        XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
    // The round trip makes the server handle the fake event before the connection closes.
    XSync(display, False);
    XCloseDisplay(display);
    return keycode != 0;
}

KeyboardGrab::KeyboardGrab() : display_(XOpenDisplay(nullptr)) {
    if (!display_)
        return;
    // Grabs the keyboard on the root window, so other clients stop getting key events; the XSync
    // below puts the grab in effect before the constructor returns.
    ok_ = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync,
                        CurrentTime) == GrabSuccess;
    XSync(display_, False);
}

KeyboardGrab::~KeyboardGrab() {
    if (!display_)
        return;
    XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    XCloseDisplay(display_);
}

bool setKeyboardLayout(const std::string& layout, const std::string& variant) {
    const char* display = std::getenv("DISPLAY");
    if (!display)
        return false;
    std::vector<std::string> argv = {"setxkbmap", "-display", display, "-layout", layout};
    // -variant is always passed, empty when none was given.
    argv.insert(argv.end(), {"-variant", variant});
    return runCommand(argv) == 0;
}

bool lockKeyboardGroup(int group) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    bool ok = XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned int>(group)) == True;
    XSync(display, False);
    XCloseDisplay(display);
    return ok;
}

RawKeyRecorder::RawKeyRecorder() {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    int event = 0;
    int error = 0;
    // Announces XInput 2.2; the server may answer lower, and an XInputVersionCap in force lowers
    // what is announced.
    int major = 2;
    int minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        XCloseDisplay(display);
        return;
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease})
        bits[type / 8] |= static_cast<unsigned char>(1 << (type % 8));
    XIEventMask mask{XIAllDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
    // Set only after every step succeeded, so ok() is false on any failure and the early return
    // closes the connection itself.
    display_ = display;
}

RawKeyRecorder::~RawKeyRecorder() {
    if (display_)
        XCloseDisplay(display_);
}

const std::vector<RawKeyRecorder::Event>& RawKeyRecorder::events() {
    if (!display_)
        return events_;
    // The round trip brings every event the server made before this call into the local queue.
    XSync(display_, False);
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        XGenericEventCookie& cookie = event.xcookie;
        // Keeps only XInput generic events whose data XGetEventData could fetch; that data is
        // freed after use.
        if (cookie.type == GenericEvent && cookie.extension == opcode_ && XGetEventData(display_, &cookie)) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
            // Each event comes once for the slave device and once for its master: keep the slave's.
            if (raw->deviceid == raw->sourceid)
                events_.push_back(
                    {static_cast<std::uint32_t>(raw->detail), cookie.evtype == XI_RawKeyPress, raw->time});
            XFreeEventData(display_, &cookie);
        }
    }
    return events_;
}

}  // namespace plumo::test

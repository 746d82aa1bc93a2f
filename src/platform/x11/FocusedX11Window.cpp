/*
 * Finds the WM_CLASS of the window that has the keyboard focus. It first reads the window
 * manager's _NET_ACTIVE_WINDOW from the root window, and falls back to the X server's input focus,
 * climbing through parents with XQueryTree until a window has a class. One ErrorTrap covers the
 * whole lookup, and every helper checks it after its requests, so an error from a window that
 * vanished ends the search with nothing known.
 */
#include "platform/x11/FocusedX11Window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>

namespace plumo {

namespace {

// Xlib's default handler ends the program on any error; a window of another program
// can vanish between two requests, so errors are only noted while this runs.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display) : display_(display) {
        // Syncing before swapping handlers sends errors from earlier requests to the previous
        // handler, not to this trap.
        XSync(display_, False);
        failed_ = false;
        previous_ = XSetErrorHandler(&ErrorTrap::note);
    }
    ~ErrorTrap() {
        // The sync makes errors from this trap's own requests arrive while `note` is still
        // installed, before the previous handler is put back.
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Syncing first makes the server answer every request sent so far, so their errors have been
    // noted before the flag is read.
    bool failed() {
        XSync(display_, False);
        return failed_;
    }

  private:
    static int note(Display*, XErrorEvent*) {
        failed_ = true;
        return 0;
    }
    static inline bool failed_ = false;  // main thread only, like every Xlib call here
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*);
};

std::optional<FocusedWindow> classOf(Display* display, Window window, ErrorTrap& trap) {
    // Zero-initialised, so both strings stay null when XGetClassHint finds no hint.
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint) || trap.failed())
        return std::nullopt;
    FocusedWindow focused;
    if (hint.res_name) {
        focused.instance = hint.res_name;
        XFree(hint.res_name);
    }
    if (hint.res_class) {
        focused.windowClass = hint.res_class;
        XFree(hint.res_class);
    }
    if (!focused.known())
        return std::nullopt;
    return focused;
}

Window activeWindow(Display* display, ErrorTrap& trap) {
    // With only_if_exists set to True, a 0 atom means the name was never interned on this server,
    // so no window can carry the property.
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (property == 0)
        return 0;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window window = 0;
    // Reads one 32-bit item. Only exactly one item of type WINDOW is taken; any other answer
    // leaves 0, meaning no active window.
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        !trap.failed() && data && type == XA_WINDOW && format == 32 && count == 1)
        window = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
    if (data)
        XFree(data);
    return window;
}

}  // namespace

FocusedWindow focusedX11Window(Display* display) {
    if (!display)
        return {};
    ErrorTrap trap(display);
    // A zero window means there is no active window, so the input-focus path is tried.
    if (const Window active = activeWindow(display, trap)) {
        if (auto focused = classOf(display, active, trap))
            return *focused;
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const Window root = DefaultRootWindow(display);
    // None and PointerRoot are no window; the depth bound guards against a loop.
    for (int depth = 0; focus != 0 && focus != PointerRoot && focus != root && depth < 64; ++depth) {
        if (auto focused = classOf(display, focus, trap))
            return *focused;
        Window treeRoot = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // A failed tree query ends the search with nothing known rather than climbing from a stale
        // window.
        if (!XQueryTree(display, focus, &treeRoot, &parent, &children, &count) || trap.failed())
            return {};
        if (children)
            XFree(children);
        // Moves up one level. Reaching the root, or hitting the 64-step bound, ends the loop.
        focus = parent;
    }
    return {};
}

}  // namespace plumo

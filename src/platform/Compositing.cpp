/*
 * Answers, from the running Qt application, whether translucency can work: on X11 by asking the X
 * server whether anyone owns the compositing-manager selection, and by the platform name for
 * whole-window opacity.
 */
#include "platform/Compositing.h"

#include <QGuiApplication>

#include <X11/Xlib.h>

#include <string>

namespace plumo {

bool compositingManagerRunning() {
    auto* app = qGuiApp;
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return false;
    // The selection name carries the default screen number, so screen 0 asks about _NET_WM_CM_S0.
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    Atom atom = XInternAtom(display, selection.c_str(), False);
    return XGetSelectionOwner(display, atom) != None;
}

bool windowOpacitySupported(QStringView platformName) {
    return !platformName.startsWith(u"wayland") && platformName != u"offscreen" && platformName != u"minimal";
}

bool windowOpacitySupported() {
    return windowOpacitySupported(QGuiApplication::platformName());
}

}  // namespace plumo

#pragma once

#include "platform/PasteShortcut.h"

struct _XDisplay;

namespace plumo {

// The WM_CLASS of the window that has the keyboard focus: the window manager's
// _NET_ACTIVE_WINDOW where it names one, else the X server's input focus, walking
// up from it to the first window that carries a class (the focus is often a child
// of the top-level window). Nothing known when neither gives a class. A window that
// goes away meanwhile is answered with nothing known rather than an X error.
FocusedWindow focusedX11Window(_XDisplay* display);

}  // namespace plumo

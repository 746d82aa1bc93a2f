#pragma once

#include <QImage>

namespace plumo {

// A surface of the desktop's own for the recording overlay, where the toolkit's
// windows can neither be placed nor kept from the keyboard focus (a native Wayland
// session): it shows a picture centred at the bottom of the screen, above the
// windows, never focused and letting the pointer through to what lies below.
// Main thread only.
class OverlaySurface {
  public:
    virtual ~OverlaySurface() = default;
    // Shows `picture` (premultiplied ARGB; its device pixel ratio, a whole number,
    // says how many pixels make one logical pixel), its bottom edge `bottomMargin`
    // logical pixels above the bottom of the screen; replaces the picture shown.
    virtual void show(const QImage& picture, int bottomMargin) = 0;
    // Takes it off the screen; showing it again starts afresh.
    virtual void hide() = 0;
};

}  // namespace plumo

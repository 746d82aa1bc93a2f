#pragma once

#include <QColor>
#include <QIcon>

class QSvgRenderer;

namespace plumo {

// The two looks of the tray icon.
enum class StatusIconLook {
    idle,       // drawn in the panel's own text colour, like the panel's other icons
    recording,  // system red
};

inline const QColor systemRed{0xFF, 0x3B, 0x30};

// The tray icon: an 18 x 15 canvas with the "MenuBarIcon" drawing in the
// rectangle (3, 0, 12, 15), in the colour of `look`. `panelColour` is the colour
// the idle look takes. A null icon when the drawing is missing. Made afresh at
// every call; nothing is cached.
QIcon makeStatusIcon(QSvgRenderer* drawing, StatusIconLook look, const QColor& panelColour);

// The colour the desktop draws panel text in, as far as Qt can tell.
QColor panelTextColour();

}  // namespace plumo

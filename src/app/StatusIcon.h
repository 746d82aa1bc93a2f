#pragma once

#include <QColor>
#include <QIcon>

class QSvgRenderer;

namespace plumo {

// The looks of the tray icon.
enum class StatusIconLook {
    idle,       // a light mark with a dark edge: seen on dark and on light panels
    recording,  // system red, with the same dark edge
    notReady,   // a grey mark: the key cannot record now (the model is on its way, say)
};

inline const QColor systemRed{0xFF, 0x3B, 0x30};
inline const QColor statusIconLight{0xF4, 0xF4, 0xF4};
inline const QColor statusIconGrey{0x8E, 0x8E, 0x93};
inline const QColor statusIconEdge{0x1C, 0x1C, 0x1E};

// The tray icon: square pixmaps for the common slot sizes, each with the
// "MenuBarIcon" drawing centred at the slot's height less a pixel or two of edge
// and margin, filled in the colour of `look` and ringed by a dark edge. A null
// icon when the drawing is missing. Made afresh at every call; nothing is cached.
QIcon makeStatusIcon(QSvgRenderer* drawing, StatusIconLook look);

}  // namespace plumo

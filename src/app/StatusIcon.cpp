#include "app/StatusIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <algorithm>

namespace plumo {

namespace {

// The drawing's own proportions (its view box), kept at every size.
constexpr qreal drawingAspect = 24.0 / 30.0;

// Square slots that panels commonly give a tray icon, in device pixels.
constexpr int slotSizes[] = {16, 20, 22, 24, 32, 48, 64, 96};

// The dark edge around the mark, and the clear margin outside it: one pixel in
// a 24 px slot, growing with the slot.
int edgeWidth(int slot) {
    return std::max(1, (slot + 12) / 24);
}

// Where the drawing goes in a square slot: as tall as the slot less the edge and
// the margin on each side, centred, in its own proportions.
QRectF drawingRect(int slot) {
    const int inset = 2 * edgeWidth(slot);
    const qreal height = slot - 2 * inset;
    const qreal width = height * drawingAspect;
    return {(slot - width) / 2, qreal(inset), width, height};
}

// The drawing (black on transparent) used as a stencil, filled with one colour.
QImage stencil(QSvgRenderer& drawing, const QColor& colour, int slot) {
    QImage image(slot, slot, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    drawing.render(&painter, drawingRect(slot));
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    return image;
}

// Panels come dark and light, and the desktop does not tell Qt which: a light
// or red mark inside a dark edge stands out on either. The edge is the stencil
// stamped around the mark.
QPixmap drawStatusIcon(QSvgRenderer& drawing, const QColor& fill, int slot) {
    const QImage edge = stencil(drawing, statusIconEdge, slot);
    const QImage mark = stencil(drawing, fill, slot);
    QPixmap pixmap(slot, slot);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    const int width = edgeWidth(slot);
    for (int dx = -width; dx <= width; ++dx) {
        for (int dy = -width; dy <= width; ++dy) {
            if (dx != 0 || dy != 0)
                painter.drawImage(QPointF(dx, dy), edge);
        }
    }
    painter.drawImage(QPointF(0, 0), mark);
    return pixmap;
}

}  // namespace

QIcon makeStatusIcon(QSvgRenderer* drawing, StatusIconLook look) {
    if (!drawing || !drawing->isValid())
        return {};
    const QColor fill = look == StatusIconLook::recording  ? systemRed
                        : look == StatusIconLook::notReady ? statusIconGrey
                                                           : statusIconLight;
    QIcon icon;
    // A pixmap drawn for each common slot, so that the panel shows the mark at
    // the full height of its slot rather than a smaller one centred in it.
    for (int slot : slotSizes) icon.addPixmap(drawStatusIcon(*drawing, fill, slot));
    return icon;
}

}  // namespace plumo

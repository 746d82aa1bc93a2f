#include "app/StatusIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace plumo {

namespace {

constexpr QSizeF canvasSize{18, 15};
constexpr QRectF drawingRect{3, 0, 12, 15};

// The drawing (black on transparent) used as a stencil, filled with one colour.
QImage stencil(QSvgRenderer& drawing, const QColor& colour, qreal scale) {
    QImage image((canvasSize * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    drawing.render(&painter, drawingRect);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(QPointF(0, 0), canvasSize), colour);
    return image;
}

// Panels come dark and light, and the desktop does not tell Qt which: a light
// or red mark inside a dark edge stands out on either. The edge is the stencil
// stamped around the mark, one logical pixel each way.
QPixmap drawStatusIcon(QSvgRenderer& drawing, const QColor& fill, qreal scale) {
    const QImage edge = stencil(drawing, statusIconEdge, scale);
    const QImage mark = stencil(drawing, fill, scale);
    QPixmap pixmap((canvasSize * scale).toSize());
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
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
    const QColor fill = look == StatusIconLook::recording ? systemRed : statusIconLight;
    QIcon icon;
    // Panels ask for different sizes; give them sharp pixels at the common ratios.
    for (qreal scale : {1.0, 2.0, 3.0}) icon.addPixmap(drawStatusIcon(*drawing, fill, scale));
    return icon;
}

}  // namespace plumo

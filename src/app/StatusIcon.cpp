#include "app/StatusIcon.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

namespace plumo {

namespace {

constexpr QSizeF canvasSize{18, 15};
constexpr QRectF drawingRect{3, 0, 12, 15};

// The drawing is black on transparent; it is used as a stencil and filled
// with one colour, which is what a template image means on the panel.
QPixmap drawStatusIcon(QSvgRenderer& drawing, const QColor& colour, qreal scale) {
    QPixmap pixmap((canvasSize * scale).toSize());
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    drawing.render(&painter, drawingRect);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(QPointF(0, 0), canvasSize), colour);
    return pixmap;
}

}  // namespace

QIcon makeStatusIcon(QSvgRenderer* drawing, StatusIconLook look, const QColor& panelColour) {
    if (!drawing || !drawing->isValid())
        return {};
    const QColor colour = look == StatusIconLook::recording ? systemRed : panelColour;
    QIcon icon;
    // Panels ask for different sizes; give them sharp pixels at the common ratios.
    for (qreal scale : {1.0, 2.0, 3.0}) icon.addPixmap(drawStatusIcon(*drawing, colour, scale));
    return icon;
}

QColor panelTextColour() {
    return QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText);
}

}  // namespace plumo

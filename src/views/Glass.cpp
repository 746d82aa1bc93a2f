/*
 * Paints and hosts the translucent glass material. paintGlass draws a rounded rectangle with a
 * white top-to-bottom fill, an optional tint and a lighter rim. GlassCard is a widget that calls
 * paintGlass from its paint event, can lay an opaque ground colour under the glass with the same
 * corner radius, and tracks the pointer so that interactive styles brighten on hover.
 */
#include "views/Glass.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace plumo {

void paintGlass(QPainter& painter, const QRectF& rect, const GlassStyle& style, bool hovered, bool pressed) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel rim on pixel centres so it is not clipped at the edge.
    const QRectF box = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal limit = std::min(box.width(), box.height()) / 2;
    // The radius is capped at half the shorter side, and a negative one uses that half, giving a
    // capsule: a 100×20 rect becomes 99×19 after the inset, so the cap is 9.5.
    const qreal radius = style.cornerRadius < 0 ? limit : std::min(style.cornerRadius, limit);
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);

    // Pressed takes precedence over hovered: the fill gains 0.08 alpha when pressed and 0.04 when
    // hovered, and only for interactive styles.
    qreal lift = 0;
    if (style.interactive && pressed)
        lift = 0.08;
    else if (style.interactive && hovered)
        lift = 0.04;
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.11 + lift));
    fill.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.06 + lift));
    painter.fillPath(path, fill);
    if (style.tint && style.tintOpacity > 0) {
        QColor tint = *style.tint;
        // The tint's alpha is the colour's own alpha scaled by tintOpacity, so an opaque colour at
        // 0.3 fills at 0.3.
        tint.setAlphaF(static_cast<float>(style.tintOpacity * tint.alphaF()));
        painter.fillPath(path, tint);
    }
    // A rim that catches the light at the top.
    QLinearGradient rim(box.topLeft(), box.bottomLeft());
    rim.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.22));
    rim.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.07));
    painter.setPen(QPen(QBrush(rim), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

GlassCard::GlassCard(GlassStyle style, QWidget* parent) : QWidget(parent), style_(std::move(style)) {
    // A translucent background lets whatever is behind show through the glass when no ground is
    // set.
    setAttribute(Qt::WA_TranslucentBackground);
}

void GlassCard::setGlassStyle(const GlassStyle& style) {
    style_ = style;
    update();
}

void GlassCard::setGround(std::optional<QColor> ground) {
    ground_ = std::move(ground);
    update();
}

void GlassCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (ground_) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal limit = std::min(box.width(), box.height()) / 2;
        const qreal radius = style_.cornerRadius < 0 ? limit : std::min(style_.cornerRadius, limit);
        QPainterPath path;
        path.addRoundedRect(box, radius, radius);
        painter.fillPath(path, *ground_);
        painter.restore();
    }
    // A card passes only its hover state, never pressed.
    paintGlass(painter, rect(), style_, hovered_);
}

void GlassCard::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    // A non-interactive card looks the same when hovered, so it skips the repaint.
    if (style_.interactive)
        update();
    QWidget::enterEvent(event);
}

void GlassCard::leaveEvent(QEvent* event) {
    hovered_ = false;
    if (style_.interactive)
        update();
    QWidget::leaveEvent(event);
}

}  // namespace plumo

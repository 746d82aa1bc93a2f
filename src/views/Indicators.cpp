/*
 * Paints three small indicators by hand: a filled dot, a spinner and a tinted capsule behind a
 * label's text. The spinner's timer runs only between its show and hide events, turning the arc 30
 * degrees every 60 ms, so a full turn takes 720 ms.
 */
#include "views/Indicators.h"

#include "views/Style.h"

#include <QPainter>
#include <QTimer>

namespace plumo {

Dot::Dot(int diameter, QColor colour, QWidget* parent) : QWidget(parent), colour_(std::move(colour)) {
    setFixedSize(diameter, diameter);
}

void Dot::setColour(const QColor& colour) {
    // An unchanged colour returns early, so no repaint is queued.
    if (colour_ == colour)
        return;
    colour_ = colour;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    // A fully clear colour skips painting altogether.
    if (colour_.alpha() == 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawEllipse(QRectF(rect()));
}

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setFixedSize(size, size);
    timer_->setInterval(60);
    connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke is a sixth of the width, at least 1.2; an 18 px spinner gets 3 px. The box is
    // inset by half a stroke, so the line stays inside the widget.
    const qreal width = std::max<qreal>(1.2, this->width() / 6.0);
    const QRectF box = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QColor track = palette::secondaryText();
    track.setAlphaF(0.25f);
    painter.setPen(QPen(track, width));
    painter.drawEllipse(box);
    painter.setPen(QPen(palette::primaryText(), width, Qt::SolidLine, Qt::RoundCap));
    // Qt arc angles are in sixteenths of a degree and run anticlockwise, so negating the angle
    // turns the 100-degree arc clockwise.
    painter.drawArc(box, -angle_ * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent* event) {
    timer_->start();
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

Badge::Badge(const QString& text, QColor colour, QWidget* parent)
    : QLabel(text, parent), colour_(std::move(colour)) {
    setTextFormat(Qt::PlainText);
    setFont(systemFont(8, QFont::Bold));
    setTextColour(this, colour_);
    setContentsMargins(5, 1, 5, 1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Badge::paintEvent(QPaintEvent* event) {
    {
        // Only the tint and a faint rim: a lighter base would wash out the small coloured text.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset lays the 1 px rim on pixel centres. A radius of half the height
        // rounds the ends fully.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor tint = colour_;
        tint.setAlphaF(0.3f);
        QColor rim = colour_;
        rim.setAlphaF(0.35f);
        painter.setPen(QPen(rim, 1));
        painter.setBrush(tint);
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }
    // The inner scope ends the first painter before the label opens its own, and the text is drawn
    // over the tint.
    QLabel::paintEvent(event);
}

}  // namespace plumo

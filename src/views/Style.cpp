#include "views/Style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace plumo {

namespace palette {
QColor primaryText() {
    return QColor(255, 255, 255, 235);
}
QColor secondaryText() {
    return QColor(235, 235, 245, 150);
}
QColor accent() {
    return QColor(10, 132, 255);
}
QColor red() {
    return QColor(255, 69, 58);
}
QColor orange() {
    return QColor(255, 159, 10);
}
QColor green() {
    return QColor(48, 209, 88);
}
QColor blue() {
    return QColor(10, 132, 255);
}
QColor gray() {
    return QColor(142, 142, 147);
}
}  // namespace palette

QFont systemFont(qreal pointSize, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pointSize))));
    font.setWeight(weight);
    return font;
}

QFont captionFont() {
    return systemFont(10);
}

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    // Inside a button a label draws with the button's text role.
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

void paintFocusRing(QPainter& painter, const QRectF& rect, qreal cornerRadius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1.0);
    const QRectF ring = rect.adjusted(1, 1, -1, -1);
    const qreal limit = std::min(ring.width(), ring.height()) / 2;
    const qreal radius = cornerRadius < 0 ? limit : std::min(std::max<qreal>(cornerRadius - 1, 0), limit);
    QColor colour = palette::accent().lighter(130);
    painter.setPen(QPen(colour, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(ring, radius, radius);
    painter.restore();
}

bool clickOnReturn(QAbstractButton& button, const QKeyEvent& event) {
    if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter)
        return false;
    if (button.isEnabled())
        button.click();
    return true;
}

QString toolTipStyleSheet() {
    // The look the popup's palette gives every other tooltip: its dark ground, its
    // light text, and a one-pixel frame in the text's colour.
    return QStringLiteral(
        "QToolTip { color: rgba(255,255,255,235); background-color: rgb(44,45,51);"
        " border: 1px solid rgba(255,255,255,235); }");
}

QString slimScrollBarStyleSheet() {
    return QStringLiteral(
        "QScrollBar:vertical { width: 7px; background: transparent; margin: 2px 1px 2px 0; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,70); border-radius: 3px; "
        "min-height: 24px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(255,255,255,110); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
}

QScrollArea* makeScrollArea(QWidget* content, QWidget* parent) {
    auto* area = new QScrollArea(parent);
    // The list scrolls with the wheel and follows the keyboard focus; it is no Tab stop itself.
    area->setFocusPolicy(Qt::NoFocus);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setWidget(content);
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    area->verticalScrollBar()->setStyleSheet(slimScrollBarStyleSheet());
    // Tab moves the focus within the area and scrolls to it (QScrollArea's own
    // handling), but the focus may also come from outside: Tab from the tab bar, or
    // wrapping round from the end. A control reached so is scrolled into view too.
    QObject::connect(qApp, &QApplication::focusChanged, area, [area](QWidget*, QWidget* now) {
        if (now && (now->focusPolicy() & Qt::TabFocus) && area->widget() && area->widget()->isAncestorOf(now))
            area->ensureWidgetVisible(now, 0, 8);
    });
    return area;
}

}  // namespace plumo

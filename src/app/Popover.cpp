#include "app/Popover.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace plumo {

namespace {
constexpr int gapToItem = 4;
constexpr int outsideClickWindowMs = 300;

// The popup is always drawn dark, like a heads-up panel, whatever the desktop's
// theme: its glass cards and texts are made for a dark ground.
QPalette popupPalette() {
    QPalette palette;
    const QColor text(255, 255, 255, 235);
    palette.setColor(QPalette::Window, QColor(32, 33, 38));
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Base, QColor(44, 45, 51));
    palette.setColor(QPalette::Button, QColor(52, 53, 60));
    palette.setColor(QPalette::Mid, QColor(255, 255, 255, 38));
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(235, 235, 245, 150));
    return palette;
}
}  // namespace

Popover::Popover(QWidget* content)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), content_(content) {
    setObjectName(QStringLiteral("Popover"));
    setWindowTitle(QStringLiteral("Plumo"));
    // A click outside closes the popup and must not also reach what is under it
    // (the tray item would reopen the popup at once).
    setAttribute(Qt::WA_NoMouseReplay);
    setFixedSize(contentSize);
    setPalette(popupPalette());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
}

QPoint Popover::placement(const QRect& anchor, QSize size, const QRect& available) {
    const bool itemAtBottom = anchor.center().y() > available.center().y();
    int x = anchor.x() + anchor.width() / 2 - size.width() / 2;
    int y = itemAtBottom ? anchor.top() - gapToItem - size.height() : anchor.bottom() + 1 + gapToItem;
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

void Popover::showRelativeTo(const QRect& anchor) {
    const QRect item = anchor.isEmpty() ? QRect(QCursor::pos(), QSize(1, 1)) : anchor;
    QScreen* screen = QGuiApplication::screenAt(item.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), contentSize);
    move(placement(item, contentSize, available));
    show();
    raise();
    activateWindow();
    content_->setFocus(Qt::PopupFocusReason);
}

void Popover::performClose() {
    closingOnRequest_ = true;
    hide();
    closingOnRequest_ = false;
}

bool Popover::justClosedByOutsideClick() const {
    return outsideCloseClock_.isValid() && outsideCloseClock_.elapsed() < outsideClickWindowMs;
}

void Popover::hideEvent(QHideEvent* event) {
    if (closingOnRequest_) {
        outsideCloseClock_.invalidate();
    } else {
        outsideCloseClock_.start();
    }
    QWidget::hideEvent(event);
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace plumo

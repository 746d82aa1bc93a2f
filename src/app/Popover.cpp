#include "app/Popover.h"

#include "platform/Compositing.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace plumo {

namespace {
constexpr int gapToItem = 4;
constexpr int outsideClickWindowMs = 300;
constexpr Qt::WindowFlags popupFlags = Qt::Popup | Qt::FramelessWindowHint;
constexpr Qt::WindowFlags ordinaryWindowFlags = Qt::Window;

}  // namespace

QPalette Popover::darkPalette() {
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
    palette.setColor(QPalette::ToolTipBase, QColor(44, 45, 51));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Light, QColor(70, 71, 78));
    palette.setColor(QPalette::Dark, QColor(20, 20, 24));
    return palette;
}

namespace {

QScreen* screenFor(const QPoint& point) {
    QScreen* screen = QGuiApplication::screenAt(point);
    return screen ? screen : QGuiApplication::primaryScreen();
}
}  // namespace

Popover::Popover(QWidget* content)
    : QWidget(nullptr, popupFlags),
      content_(content),
      fade_(new QPropertyAnimation(this, "fadeLevel", this)) {
    setObjectName(QStringLiteral("Popover"));
    setWindowTitle(QStringLiteral("Plumo"));
    // A click outside closes the popup and must not also reach what is under it
    // (the tray item would reopen the popup at once).
    setAttribute(Qt::WA_NoMouseReplay);
    setFixedSize(contentSize);
    setPalette(darkPalette());
    // Tooltips are windows of their own: they take the popup's look, not the
    // desktop's light yellow.
    QToolTip::setPalette(darkPalette());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content_);

    // Without a tray the window is all the user sees of Plumo: it says that closing
    // it keeps Plumo running, and offers the way out where a window has it, at the
    // bottom.
    footer_ = new QWidget(this);
    footer_->setObjectName(QStringLiteral("windowFooter"));
    auto* footerRow = new QHBoxLayout(footer_);
    footerRow->setContentsMargins(14, 8, 14, 10);
    footerRow->setSpacing(10);
    auto* hint = new QLabel(QString::fromUtf8(windowFooterText), footer_);
    hint->setObjectName(QStringLiteral("windowFooterText"));
    hint->setWordWrap(true);
    QFont hintFont = hint->font();
    hintFont.setPixelSize(11);
    hint->setFont(hintFont);
    QPalette hintPalette = hint->palette();
    QColor secondary = hintPalette.color(QPalette::WindowText);
    secondary.setAlphaF(0.6f);
    hintPalette.setColor(QPalette::WindowText, secondary);
    hint->setPalette(hintPalette);
    auto* quit = new QPushButton(QStringLiteral("Quit Plumo"), footer_);
    quit->setObjectName(QStringLiteral("quitButton"));
    quit->setAutoDefault(false);
    connect(quit, &QPushButton::clicked, this, [this] {
        if (onQuit)
            onQuit();
    });
    footerRow->addWidget(hint, 1);
    footerRow->addWidget(quit, 0, Qt::AlignVCenter);
    footer_->setFixedWidth(contentSize.width());
    footer_->hide();
    layout->addWidget(footer_);

    fade_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(fade_, &QPropertyAnimation::finished, this, [this] {
        if (closing_)
            finishClose();
    });
}

Popover::~Popover() = default;

QPoint Popover::placement(const QRect& anchor, QSize size, const QRect& available) {
    const bool itemAtBottom = anchor.center().y() > available.center().y();
    int x = anchor.x() + anchor.width() / 2 - size.width() / 2;
    int y = itemAtBottom ? anchor.top() - gapToItem - size.height() : anchor.bottom() + 1 + gapToItem;
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

QSize Popover::fittedSize(const QRect& anchor, const QRect& available) {
    const bool itemAtBottom = anchor.center().y() > available.center().y();
    const int room = itemAtBottom ? anchor.top() - gapToItem - available.top()
                                  : available.bottom() + 1 - (anchor.bottom() + 1 + gapToItem);
    int height = std::min(contentSize.height(), std::max(room, leastHeight));
    height = std::min(height, available.height());
    return {contentSize.width(), std::max(1, height)};
}

void Popover::setWindowMode(bool windowMode) {
    if (windowMode == windowMode_)
        return;
    // Changing the kind of window hides it; it is shown again by the caller.
    fade_->stop();
    closing_ = false;
    windowMode_ = windowMode;
    setWindowFlags(windowMode ? ordinaryWindowFlags : popupFlags);
    footer_->setVisible(windowMode);
    setFixedSize(windowSize());
}

QSize Popover::windowSize() const {
    if (!windowMode_)
        return contentSize;
    // The footer's text wraps: its height is the one it needs at the window's width.
    const int wrapped = footer_->heightForWidth(contentSize.width());
    return {contentSize.width(),
            contentSize.height() + (wrapped > 0 ? wrapped : footer_->sizeHint().height())};
}

void Popover::showRelativeTo(const QRect& anchor) {
    const QRect item = anchor.isEmpty() ? QRect(QCursor::pos(), QSize(1, 1)) : anchor;
    const QScreen* screen = screenFor(item.center());
    showRelativeTo(item, screen ? screen->availableGeometry() : QRect(QPoint(0, 0), contentSize));
}

void Popover::showRelativeTo(const QRect& anchor, const QRect& available) {
    setWindowMode(false);
    const QSize size = fittedSize(anchor, available);
    setFixedSize(size);
    move(placement(anchor, size, available));
    present();
}

void Popover::showAsWindow() {
    const bool wasShown = windowMode_ && isShown();
    setWindowMode(true);
    if (!wasShown && !isVisible()) {
        const QScreen* screen = screenFor(QCursor::pos());
        const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), contentSize);
        const QSize size(contentSize.width(), std::min(windowSize().height(), available.height()));
        setFixedSize(size);
        move(available.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    present();
}

void Popover::present() {
    fade_->stop();
    if (closing_) {
        // Reopened while fading out: the old showing ends here, so that this one
        // is a showing of its own for the content (which refreshes on each).
        closing_ = false;
        outsideButton_ = Qt::NoButton;
        hide();
    }
    const bool wasVisible = isVisible();
    if (!wasVisible)
        setFadeLevel(0.0);
    show();
    raise();
    activateWindow();
    content_->setFocus(Qt::PopupFocusReason);
    if (wasVisible)
        return;
    fade_->setDuration(fadeInMs);
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    fade_->start();
}

void Popover::performClose() {
    beginClose(false);
}

void Popover::beginClose(bool byOutsideClick) {
    if (!isVisible() || closing_)
        return;
    closing_ = true;
    closingByOutsideClick_ = byOutsideClick;
    if (byOutsideClick) {
        outsideCloseClock_.start();
    } else {
        outsideCloseClock_.invalidate();
        outsideButton_ = Qt::NoButton;
    }
    fade_->stop();
    fade_->setDuration(fadeOutMs);
    fade_->setStartValue(fadeLevel_);
    fade_->setEndValue(0.0);
    fade_->start();
}

void Popover::finishClose() {
    closing_ = false;
    hide();
    setFadeLevel(1.0);
    const Qt::MouseButton button = std::exchange(outsideButton_, Qt::NoButton);
    if (closingByOutsideClick_ && button != Qt::NoButton && onClosedByOutsideClick)
        onClosedByOutsideClick(button, outsidePosition_);
}

void Popover::setFadeLevel(qreal level) {
    fadeLevel_ = level;
    if (windowOpacitySupported())
        setWindowOpacity(level);
}

bool Popover::isFading() const {
    return fade_->state() == QAbstractAnimation::Running;
}

bool Popover::justClosedByOutsideClick() const {
    return outsideCloseClock_.isValid() && outsideCloseClock_.elapsed() < outsideClickWindowMs;
}

void Popover::closeEvent(QCloseEvent* event) {
    // Every close (a click elsewhere, the window's close button; Escape comes
    // through keyPressEvent) fades out first; the window is hidden when the fade ends.
    if (!isVisible()) {
        event->accept();
        return;
    }
    event->ignore();
    beginClose(!windowMode_);
}

void Popover::keyPressEvent(QKeyEvent* event) {
    // Escape closes the popup as a request does, not as a click elsewhere: a
    // click on the tray item right after it opens the popup again.
    if (!windowMode_ && event->matches(QKeySequence::Cancel)) {
        event->accept();
        performClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

void Popover::mousePressEvent(QMouseEvent* event) {
    if (!windowMode_ && !rect().contains(event->position().toPoint())) {
        // A popup sees the press that lands outside it; it is the one that closes it.
        outsideButton_ = event->button();
        outsidePosition_ = event->globalPosition().toPoint();
    }
    QWidget::mousePressEvent(event);
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace plumo

/*
 * Builds a full-window overlay that dims its parent window and centres an opaque glass card
 * holding a title, a message and two buttons. The constructor sizes, shows and raises the overlay
 * at once. An event filter on the parent keeps the overlay covering the window, and the card
 * centred, after each resize. The buttons, Escape and a press outside the card all go through
 * finish, which acts only once: it hides the overlay, emits finished with the outcome and
 * schedules the widget's own deletion.
 */
#include "views/ConfirmationSheet.h"

#include "views/Buttons.h"
#include "views/Glass.h"
#include "views/Labels.h"
#include "views/Style.h"

#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace plumo {

ConfirmationSheet::ConfirmationSheet(QWidget* window, const QString& title, const QString& message,
                                     const QString& confirmTitle, const QString& cancelTitle)
    : QWidget(window) {
    setObjectName(QStringLiteral("ConfirmationSheet"));
    setFocusPolicy(Qt::StrongFocus);
    // Covers the whole parent window so the dimming and the outside-click check span all of it;
    // the event filter installed next keeps this true when the window resizes.
    setGeometry(window->rect());
    window->installEventFilter(this);

    // Opaque: the dimmed popup must not show through the question and its buttons.
    card_ = new GlassCard(GlassStyle{14, std::nullopt, 0, false}, this);
    card_->setGround(QColor(36, 37, 43));
    card_->setObjectName(QStringLiteral("ConfirmationCard"));
    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(16, 18, 16, 14);
    column->setSpacing(8);
    // A long model name wraps, inside words too, rather than widening the card.
    title_ = new LineLimitedLabel(0);
    title_->setFont(systemFont(13, QFont::DemiBold));
    setTextColour(title_, palette::primaryText());
    title_->setAlignment(Qt::AlignHCenter);
    title_->setFullText(title);
    message_ = new LineLimitedLabel(0);
    message_->setFont(systemFont(11));
    setTextColour(message_, palette::secondaryText());
    message_->setAlignment(Qt::AlignHCenter);
    message_->setFullText(message);
    column->addWidget(title_);
    column->addWidget(message_);
    column->addSpacing(6);

    confirm_ = new GlassButton(GlassButton::Style::glass, GlassButton::ControlSize::regular);
    confirm_->setObjectName(QStringLiteral("ConfirmButton"));
    confirm_->setLabel({}, 0, confirmTitle, systemFont(13, QFont::DemiBold), 6);
    confirm_->setContentColour(palette::red());
    confirm_->setCornerRadius(8);
    cancel_ = new GlassButton(GlassButton::Style::glass, GlassButton::ControlSize::regular);
    cancel_->setObjectName(QStringLiteral("CancelButton"));
    cancel_->setLabel({}, 0, cancelTitle, systemFont(13), 6);
    cancel_->setCornerRadius(8);
    column->addWidget(confirm_);
    column->addWidget(cancel_);
    connect(confirm_, &QAbstractButton::clicked, this, [this] { finish(Outcome::confirmed); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { finish(Outcome::cancelled); });

    // The card is the window width less 40, kept between 200 and 280: a 400-wide window gives 280,
    // a 300-wide one 260, and a 220-wide one 200.
    const int cardWidth = std::min(280, std::max(200, window->width() - 40));
    card_->setFixedWidth(cardWidth);
    // As tall as its texts need at this width (adjusting the size would measure
    // them at their own, narrower preferred width and leave gaps).
    card_->setFixedHeight(card_->layout()->totalHeightForWidth(cardWidth));
    // Centred horizontally and vertically, but never less than 12 pixels from the top, so a card
    // about as tall as the window starts 12 pixels down.
    card_->move((width() - cardWidth) / 2, std::max(12, (height() - card_->height()) / 2));
    show();
    raise();
    // The safe answer is the one a stray Return gives.
    cancel_->setFocus(Qt::TabFocusReason);
}

// The direction is ignored: with two buttons, Tab and Backtab both toggle between them, and
// returning true reports the move as handled.
bool ConfirmationSheet::focusNextPrevChild(bool) {
    (cancel_->hasFocus() ? static_cast<QWidget*>(confirm_) : cancel_)->setFocus(Qt::TabFocusReason);
    return true;
}

QString ConfirmationSheet::title() const {
    return title_->fullText();
}
QString ConfirmationSheet::message() const {
    return message_->fullText();
}

void ConfirmationSheet::finish(Outcome outcome) {
    // This guard makes a second call do nothing, so finished is emitted once per sheet.
    if (finished_)
        return;
    finished_ = true;
    hide();
    emit finished(outcome);
    // Deferred deletion lets the slots connected to finished, and the button click that led here,
    // return before the widget is destroyed.
    deleteLater();
}

void ConfirmationSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Black at alpha 110 of 255 darkens everything under the overlay; the card paints its own
    // opaque ground on top.
    painter.fillRect(rect(), QColor(0, 0, 0, 110));
}

void ConfirmationSheet::keyPressEvent(QKeyEvent* event) {
    // Escape reports dismissed rather than cancelled, so a listener can tell it from the Cancel
    // button; other keys go on to the base class.
    if (event->key() == Qt::Key_Escape) {
        finish(Outcome::dismissed);
        return;
    }
    QWidget::keyPressEvent(event);
}

void ConfirmationSheet::mousePressEvent(QMouseEvent* event) {
    // The press position is in this widget's coordinates, which the card's geometry also uses
    // because the card is a direct child.
    if (!card_->geometry().contains(event->position().toPoint()))
        finish(Outcome::dismissed);
}

bool ConfirmationSheet::eventFilter(QObject* watched, QEvent* event) {
    // Only the parent's resizes are handled, and the event is passed on so the window still
    // processes it.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        card_->move((width() - card_->width()) / 2, std::max(12, (height() - card_->height()) / 2));
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace plumo

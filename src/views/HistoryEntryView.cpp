/*
 * Shows one transcription history entry as a glass card: an uppercase language label, the entry's
 * trimmed text, and copy and delete buttons that fade in while the card is hovered or either
 * button has the keyboard focus. progress_ holds the fade from 0 to 1. updateButtons either jumps
 * to the target or animates toward it from the current progress, and applyProgress passes each
 * value to the buttons' opacity and to the card's highlight rim. Copy and delete only call the
 * callbacks given at construction; copy also shows a "Copied" notice until its timer runs out.
 */
#include "views/HistoryEntryView.h"

#include "views/Glass.h"
#include "views/Languages.h"
#include "views/Style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace plumo {
namespace {

// Makes a square plain button whose side is the requested size rounded to the nearest integer, so
// 22.5 gives 23.
GlassButton* actionButton(const QString& symbol, const QColor& colour, const QString& tooltip, qreal size) {
    auto* button = new GlassButton(GlassButton::Style::plain);
    button->setLabel(symbol, 10, {}, systemFont(10), 0);
    button->setContentColour(colour);
    button->setGlassBacking(true);
    button->setCornerRadius(6);
    button->setToolTip(tooltip);
    const int side = static_cast<int>(std::lround(size));
    button->setFixedContentSize(QSize(side, side));
    return button;
}

}  // namespace

HistoryEntryView::HistoryEntryView(TranscriptionEntry entry, std::function<void(const std::string&)> onCopy,
                                   std::function<void()> onDelete, bool isHovered, qreal actionButtonSize,
                                   QWidget* parent)
    : QWidget(parent),
      entry_(std::move(entry)),
      onCopy_(std::move(onCopy)),
      onDelete_(std::move(onDelete)),
      animation_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("HistoryEntryView"));
    setAttribute(Qt::WA_Hover);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);

    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(0, 0, 0, 0);
    language_ = makeText({}, systemFont(10, QFont::Medium), palette::secondaryText());
    language_->setObjectName(QStringLiteral("entryLanguage"));
    language_->setMinimumHeight(18);
    headerRow->addWidget(language_);
    headerRow->addStretch(1);

    actionButtons_ = new QWidget;
    actionButtons_->setObjectName(QStringLiteral("actionButtons"));
    auto* buttons = new QHBoxLayout(actionButtons_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(6);
    copyButton_ = actionButton(QStringLiteral("doc.on.doc"), palette::primaryText(), QStringLiteral("Copy"),
                               actionButtonSize);
    copyButton_->setObjectName(QStringLiteral("copyEntryButton"));
    deleteButton_ =
        actionButton(QStringLiteral("trash"), palette::red(), QStringLiteral("Delete"), actionButtonSize);
    deleteButton_->setObjectName(QStringLiteral("deleteEntryButton"));
    buttons->addWidget(copyButton_);
    buttons->addWidget(deleteButton_);
    connect(copyButton_, &QAbstractButton::clicked, this, [this] { copyEntry(); });
    connect(deleteButton_, &QAbstractButton::clicked, this, [this] { deleteEntry(); });
    copied_ = makeText(QStringLiteral("Copied"), systemFont(10, QFont::Medium), palette::secondaryText());
    copied_->setObjectName(QStringLiteral("copiedNotice"));
    copied_->hide();
    // Because start restarts a running single-shot timer, the notice stays up for copiedMs after
    // the latest copy.
    copiedTimer_ = new QTimer(this);
    copiedTimer_->setSingleShot(true);
    copiedTimer_->setInterval(copiedMs);
    connect(copiedTimer_, &QTimer::timeout, copied_, &QWidget::hide);
    headerRow->addWidget(copied_);
    headerRow->addWidget(actionButtons_);
    column->addLayout(headerRow);

    text_ = new LineLimitedLabel(3);
    text_->setObjectName(QStringLiteral("entryText"));
    text_->setFont(systemFont(12));
    setTextColour(text_, palette::primaryText());
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setCursor(Qt::IBeamCursor);
    column->addWidget(text_);

    animation_->setDuration(hoverAnimationMs);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { applyProgress(value.toReal()); });

    // The filters watch the buttons' focus, which the hover events alone cannot reveal.
    copyButton_->installEventFilter(this);
    deleteButton_->installEventFilter(this);

    showEntry();
    // hovered_ is set before the first updateButtons(false), so a view created under the pointer
    // starts with its buttons shown and no fade.
    hovered_ = isHovered;
    updateButtons(false);
}

bool HistoryEntryView::buttonsShown() const {
    // Focus counts as well, so a button reached with Tab stays visible while the pointer is
    // elsewhere.
    return hovered_ || copyButton_->hasFocus() || deleteButton_->hasFocus();
}

void HistoryEntryView::updateButtons(bool animated) {
    const bool shown = buttonsShown();
    // The buttons take clicks exactly while they show; only their look fades.
    actionButtons_->setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    // Any running fade is stopped, and the new one starts from progress_: a fade-out halted at 0.6
    // fades back in from 0.6 rather than jumping.
    animation_->stop();
    if (!animated) {
        applyProgress(shown ? 1.0 : 0.0);
        return;
    }
    animation_->setStartValue(progress_);
    animation_->setEndValue(shown ? 1.0 : 0.0);
    animation_->start();
}

// Only focus changes on the two buttons are handled, and every event is passed on so the buttons
// still receive it.
bool HistoryEntryView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == copyButton_ || watched == deleteButton_) {
        if (event->type() == QEvent::FocusIn) {
            // A button reached with Tab shows at once: nothing hidden takes keys.
            updateButtons(false);
        } else if (event->type() == QEvent::FocusOut) {
            // The focus may be moving to the other button: look once it has landed.
            QMetaObject::invokeMethod(
                this, [this] { updateButtons(true); }, Qt::QueuedConnection);
        }
    }
    return QWidget::eventFilter(watched, event);
}

std::string HistoryEntryView::languageDisplayName(std::string_view code) {
    return plumo::languageDisplayName(code);
}

void HistoryEntryView::setEntry(TranscriptionEntry entry) {
    entry_ = std::move(entry);
    showEntry();
}

void HistoryEntryView::showEntry() {
    language_->setText(
        QString::fromStdString(HistoryEntryView::languageDisplayName(entry_.language)).toUpper());
    // The text is first cut to a bounded length; then each line is trimmed and blank lines are
    // dropped.
    text_->setFullText(preview(shownBeginning(entry_.text)));
}

// For example, "  hello \n\n world" becomes "hello\nworld".
QString HistoryEntryView::preview(const QString& text) {
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    return lines.join(QLatin1Char('\n'));
}

QString HistoryEntryView::shownBeginning(const std::string& text) {
    // Three lines are a few hundred characters; the card converts no more than
    // this much of a long dictation. Copy still takes the whole text.
    constexpr std::size_t limit = 8192;
    if (text.size() <= limit)
        return QString::fromStdString(text);
    std::size_t end = limit;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut steps back to that
    // character's lead byte. For example, a 3-byte character at bytes 8191–8193 moves the cut from
    // 8192 to 8191, keeping bytes 0–8190.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;  // not inside a character
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(end)) + ellipsis();
}

void HistoryEntryView::setHovered(bool hovered) {
    // An unchanged hover state returns early, so repeated enter or leave events do not restart the
    // fade.
    if (hovered == hovered_)
        return;
    hovered_ = hovered;
    updateButtons(true);
}

void HistoryEntryView::applyProgress(qreal progress) {
    progress_ = progress;
    // The buttons fade by their own opacity: a graphics effect here, nested in the
    // fade of the whole tab, would have two painters on one device.
    copyButton_->setOpacity(progress);
    deleteButton_->setOpacity(progress);
    // Repaints so the rim drawn in paintEvent follows the same progress.
    update();
}

void HistoryEntryView::copyEntry() {
    // Copy passes the whole stored text, not the shortened preview.
    if (onCopy_)
        onCopy_(entry_.text);
    copied_->show();
    copiedTimer_->start();
}

void HistoryEntryView::deleteEntry() {
    if (onDelete_)
        onDelete_();
}

void HistoryEntryView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The glass brightens on hover through its interactive style, independently of the button
    // fade.
    paintGlass(painter, rect(), GlassStyle{12, {}, 0, true}, hovered_);
    if (progress_ > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        // The rim's alpha scales with the fade: 0.18 when fully shown, 0.09 halfway.
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, static_cast<float>(0.18 * progress_)), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box, 12, 12);
    }
}

void HistoryEntryView::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QWidget::enterEvent(event);
}

void HistoryEntryView::leaveEvent(QEvent* event) {
    setHovered(false);
    QWidget::leaveEvent(event);
}

}  // namespace plumo

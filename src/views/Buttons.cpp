/*
 * A glass-drawn push button and an on/off switch. GlassButton centres a spinner, a symbol and a
 * title in a row between two stretches. Its child views ignore the mouse, so hover, press and
 * focus all belong to the button. The button's opacity reaches those children through their
 * colours (updateContentColours), while paintEvent draws the glass for the chosen style and the
 * focus ring. ToggleSwitch paints its own track and knob inside room kept for the focus ring.
 */
#include "views/Buttons.h"

#include "views/Glass.h"
#include "views/Indicators.h"
#include "views/Labels.h"
#include "views/Style.h"
#include "views/Symbols.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>

namespace plumo {

namespace {

struct ControlMetrics {
    int height;
    int padding;
};

// The height is the least height the size hints allow; the padding is the left and right margin of
// the row.
ControlMetrics metrics(GlassButton::ControlSize size) {
    switch (size) {
        case GlassButton::ControlSize::mini:
            return {18, 6};
        case GlassButton::ControlSize::small:
            return {24, 10};
        case GlassButton::ControlSize::regular:
            return {32, 14};
    }
    // Reached only for a value outside the enum; it falls back to the regular metrics.
    return {32, 14};
}

}  // namespace

GlassButton::GlassButton(Style style, ControlSize size, QWidget* parent)
    : QAbstractButton(parent), style_(style), controlSize_(size) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // Prominent buttons are filled with a tint, so their content defaults to white.
    contentColour_ = style == Style::prominentGlass ? QColor(Qt::white) : palette::primaryText();
    row_ = new QHBoxLayout(this);
    const auto m = metrics(size);
    row_->setContentsMargins(m.padding, 0, m.padding, 0);
    row_->setSpacing(6);
    row_->addStretch(1);
    spinner_ = new Spinner(10, this);
    spinner_->hide();
    symbolView_ = new SymbolView({}, 12, contentColour_, this);
    symbolView_->hide();
    // The button's own size follows its hints, not the least its label could take.
    row_->setSizeConstraint(QLayout::SetNoConstraint);
    titleLabel_ = new ElidedLabel(this);
    titleLabel_->hide();
    // The children let mouse events through, so enter, leave and press events reach the button
    // itself.
    for (QWidget* child : {static_cast<QWidget*>(spinner_), static_cast<QWidget*>(symbolView_),
                           static_cast<QWidget*>(titleLabel_)}) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
        row_->addWidget(child, 0, Qt::AlignVCenter);
    }
    row_->addStretch(1);
    updateContentColours();
}

void GlassButton::setLabel(const QString& symbol, int symbolSize, const QString& text, const QFont& font,
                           int spacing) {
    row_->setSpacing(spacing);
    // The new view gets contentColour_ without the opacity applied, which is why
    // updateContentColours runs at the end.
    auto* replacement = new SymbolView(symbol, symbolSize, contentColour_, this);
    replacement->setAttribute(Qt::WA_TransparentForMouseEvents);
    delete row_->replaceWidget(symbolView_, replacement);  // the old item is ours to delete
    // The old widget is not freed by deleting its layout item, so it is deleted here explicitly.
    delete symbolView_;
    symbolView_ = replacement;
    symbolView_->setVisible(!symbol.isEmpty());
    titleLabel_->setFont(font);
    setTitle(text);
    updateContentColours();
}

void GlassButton::setSymbol(const QString& symbol) {
    symbolView_->setSymbol(symbol);
    symbolView_->setVisible(!symbol.isEmpty());
}

void GlassButton::setTitle(const QString& text) {
    setText(text);
    titleLabel_->setFullText(text);
    // The title is kept both as the button's own text (which title() returns) and in the label
    // that shows it.
    titleLabel_->setVisible(!text.isEmpty());
}

QString GlassButton::title() const {
    return text();
}
QString GlassButton::symbol() const {
    // isVisibleTo is relative to the button, so this still reports the symbol while the button
    // itself is hidden.
    return symbolView_->isVisibleTo(this) ? symbolView_->symbol() : QString();
}

void GlassButton::setContentColour(const QColor& colour) {
    contentColour_ = colour;
    updateContentColours();
}

void GlassButton::setTint(std::optional<QColor> tint) {
    tint_ = std::move(tint);
    update();
}

void GlassButton::setCornerRadius(qreal radius) {
    cornerRadius_ = radius;
    update();
}

void GlassButton::setGlassBacking(bool on) {
    glassBacking_ = on;
    update();
}

void GlassButton::setBusy(bool busy, int spinnerSize) {
    // The spinner is kept square; it is resized only when the size asked for differs from its
    // current width.
    if (spinner_->width() != spinnerSize)
        spinner_->setFixedSize(spinnerSize, spinnerSize);
    spinner_->setVisible(busy);
}

bool GlassButton::isBusy() const {
    // This reflects the last setBusy call even while the button is not on screen.
    return spinner_->isVisibleTo(this);
}

void GlassButton::setOpacity(qreal opacity) {
    opacity_ = opacity;
    updateContentColours();
}

qreal GlassButton::opacity() const {
    if (opacity_)
        return *opacity_;
    // Without an explicit opacity, a disabled button is dimmed to 0.45; once setOpacity is called,
    // that value is used whether enabled or not.
    return isEnabled() ? 1.0 : 0.45;
}

void GlassButton::setFixedContentSize(QSize size) {
    // The margins are dropped so the content fills the whole fixed size.
    row_->setContentsMargins(0, 0, 0, 0);
    setFixedSize(size);
}

QSize GlassButton::sizeHint() const {
    QSize hint = row_->sizeHint();
    // The height never falls below the control size: a small button is at least 24 high even if
    // its row asks for 16.
    hint.setHeight(std::max(hint.height(), metrics(controlSize_).height));
    return hint;
}

void GlassButton::setTitleElides(bool elides) {
    titleElides_ = elides;
    updateGeometry();
}

QSize GlassButton::minimumSizeHint() const {
    // Unless eliding is allowed, layouts may not make the button smaller than it would like to be.
    if (!titleElides_)
        return sizeHint();
    QSize least = row_->minimumSize();
    least.setHeight(std::max(least.height(), metrics(controlSize_).height));
    return least;
}

void GlassButton::updateContentColours() {
    // Children paint themselves, so the button's opacity reaches them through their colours.
    QColor colour = contentColour_;
    // The content alpha is multiplied by the opacity: opaque content on a disabled button with no
    // opacity set becomes 0.45.
    colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity()));
    symbolView_->setColour(colour);
    setTextColour(titleLabel_, colour);
    update();
}

void GlassButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(opacity());
    const bool pressed = isDown();
    switch (style_) {
        case Style::glass:
            // An untinted glass button gets tint strength 0; a tinted one gets 0.55.
            paintGlass(painter, rect(), GlassStyle{cornerRadius_, tint_, tint_ ? 0.55 : 0, true}, hovered_,
                       pressed);
            break;
        case Style::prominentGlass:
            paintGlass(painter, rect(),
                       GlassStyle{cornerRadius_, tint_.value_or(palette::accent()), 0.85, true}, hovered_,
                       pressed);
            break;
        case Style::plain:
            // A plain button draws no chrome unless a glass backing was asked for.
            if (glassBacking_)
                paintGlass(painter, rect(), GlassStyle{cornerRadius_, {}, 0, true}, hovered_, pressed);
            break;
    }
    if (hasFocus())
        paintFocusRing(painter, rect(), cornerRadius_);
}

void GlassButton::keyPressEvent(QKeyEvent* event) {
    // Keys that clickOnReturn does not handle go to QAbstractButton as usual.
    if (!clickOnReturn(*this, *event))
        QAbstractButton::keyPressEvent(event);
}

void GlassButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void GlassButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void GlassButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        updateContentColours();
        // A disabled button no longer shows the pointing hand.
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
    QAbstractButton::changeEvent(event);
}

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const {
    // With ringRoom 3 the hint is 38 x 24.
    return QSize(32, 18).grownBy(QMargins(ringRoom, ringRoom, ringRoom, ringRoom));
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.45);
    // The track leaves room around it for the focus ring, which stands apart from it
    // by a gap: on a switched-on track, of the accent colour itself, a ring drawn on
    // its edge could not be seen.
    const QRectF track =
        QRectF(rect()).adjusted(ringRoom + 0.5, ringRoom + 0.5, -ringRoom - 0.5, -ringRoom - 0.5);
    // For a 38 x 24 switch the track spans 3.5 to 34.5 across and 3.5 to 20.5 down, so it is 31 x
    // 17 with radius 8.5.
    const qreal radius = track.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? palette::accent() : QColor::fromRgbF(1, 1, 1, 0.2));
    painter.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 3;
    // Taking the same 38 x 24 switch, the knob is 14 across; its left edge sits at 5 when off and
    // at 34.5 - 1.5 - 14 = 19 when on.
    const qreal x = isChecked() ? track.right() - 1.5 - knob : track.left() + 1.5;
    painter.setBrush(QColor(250, 250, 250));
    painter.drawEllipse(QRectF(x, track.top() + 1.5, knob, knob));
    if (hasFocus())
        paintFocusRing(painter, rect(), -1);
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
    // As in GlassButton, keys that clickOnReturn does not handle fall through to QAbstractButton.
    if (!clickOnReturn(*this, *event))
        QAbstractButton::keyPressEvent(event);
}

}  // namespace plumo

/*
 * Builds the popup's root: a header spacer, a bar of three tab buttons, and a host in which the
 * selected tab's content lives. A button click goes through selectTab into state_.selectedTab, and
 * the subscription made at the end of the constructor calls showTab, which moves the button
 * highlights and, when the tab really changes, builds fresh content from the TabFactory and
 * cross-fades it over the old. The header's height is chosen at each showing from whether a
 * compositor runs, and accessibility status is read at construction and again at each showing. The
 * painting helpers draw the tab buttons' glass, symbol and title.
 */
#include "views/MenuBarView.h"

#include "platform/AccessibilityTrust.h"
#include "platform/Compositing.h"

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "views/Glass.h"
#include "views/HistoryTab.h"
#include "views/SettingsTab.h"
#include "views/Style.h"
#include "views/TranscribeTab.h"

namespace plumo {

namespace {

// Interpolates each channel, alpha included, linearly: t = 0 gives `from`, t = 1 gives `to`, and t
// = 0.5 between alphas 0.6 and 1.0 gives 0.8.
QColor mix(const QColor& from, const QColor& to, qreal t) {
    return QColor::fromRgbF(static_cast<float>(from.redF() + (to.redF() - from.redF()) * t),
                            static_cast<float>(from.greenF() + (to.greenF() - from.greenF()) * t),
                            static_cast<float>(from.blueF() + (to.blueF() - from.blueF()) * t),
                            static_cast<float>(from.alphaF() + (to.alphaF() - from.alphaF()) * t));
}

// Replaces the alpha rather than scaling it; the colour is taken by value, so the caller's colour
// is untouched.
QColor withAlpha(QColor colour, qreal alpha) {
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

// The secondary label colour: the text colour, faded.
QColor secondaryColour(const QPalette& palette) {
    return withAlpha(palette.color(QPalette::WindowText), 0.6);
}

// Glass: a translucent rounded card over the popup's background, lit from the
// top, with a hairline edge; optionally tinted.
void paintGlass(QPainter& painter, const QRectF& rect, qreal radius, const QPalette& palette, bool hovered,
                const QColor& tint, qreal tintOpacity) {
    // Saved and restored so that the antialiasing hint and pen set here do not leak into the
    // symbol and title the caller draws afterwards.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(rect, radius, radius);
    // A dark window gets a white wash and a light one a black wash; hovering raises the wash from
    // 0.06 to 0.10.
    const bool dark = palette.color(QPalette::Window).lightnessF() < 0.5;
    painter.fillPath(shape, withAlpha(dark ? QColor(Qt::white) : QColor(Qt::black), hovered ? 0.10 : 0.06));
    // TabButton passes 0.55 × highlight_, so a plain button with highlight 0 gets no tint at all.
    if (tintOpacity > 0)
        painter.fillPath(shape, withAlpha(tint, tintOpacity));
    // The light runs from the top edge and fades out by the middle, leaving the lower half unlit.
    QLinearGradient light(rect.topLeft(), rect.bottomLeft());
    light.setColorAt(0, withAlpha(Qt::white, dark ? 0.10 : 0.35));
    light.setColorAt(0.5, withAlpha(Qt::white, 0.0));
    painter.fillPath(shape, light);
    // A 1-pixel edge; the caller insets the rect by 0.5 so the line falls on pixel centres.
    painter.setPen(QPen(withAlpha(dark ? QColor(Qt::white) : QColor(Qt::black), 0.12), 1));
    painter.drawPath(shape);
    painter.restore();
}

// A symbol drawing from the program's resources, filled with one colour.
void paintSymbol(QPainter& painter, const QString& name, const QRectF& rect, const QColor& colour) {
    QSvgRenderer renderer(QStringLiteral(":/plumo/symbols/%1.svg").arg(name));
    // A name with no valid drawing draws nothing.
    if (!renderer.isValid())
        return;
    // The image is sized in device pixels: a 14×14 rect at ratio 2 gives a 28×28 image, which the
    // pixel ratio then draws back at 14×14.
    const qreal ratio = painter.device()->devicePixelRatioF();
    QImage image((rect.size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        // The stencil painter lives in its own scope so it has finished with the image before the
        // image is drawn.
        QPainter stencil(&image);
        stencil.setRenderHint(QPainter::Antialiasing);
        renderer.render(&stencil, QRectF(QPointF(0, 0), rect.size()));
        // SourceIn keeps the fill only where the drawing left coverage, so the symbol takes one
        // colour and keeps its smoothed edges.
        stencil.setCompositionMode(QPainter::CompositionMode_SourceIn);
        stencil.fillRect(QRectF(QPointF(0, 0), rect.size()), colour);
    }
    painter.drawImage(rect.topLeft(), image);
}

// Keeps every child the size of the host, so that the outgoing and incoming
// contents lie on top of each other while they cross-fade.
class ContentHost final : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // Only direct children are resized; a child added after the last resize is sized by
        // showTab itself.
        for (auto* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
    }
};

void fade(QWidget* widget, qreal from, qreal to, std::function<void()> done) {
    // The effect belongs to the widget and replaces any effect it had, such as a fade still
    // running.
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(from);
    widget->setGraphicsEffect(effect);
    // Parented to the widget and connected with it as context, so deleting the widget mid-fade
    // takes the animation along and `done` is never called on it.
    auto* animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(MenuBarView::contentFadeMs);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(animation, &QPropertyAnimation::finished, widget, [done = std::move(done)] { done(); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

// Each factory builds a new tab object every time it is called; showTab calls one on each change
// of tab.
TabFactory TabFactory::standard() {
    TabFactory tabs;
    tabs.transcribe = [](ViewContext& context) -> QWidget* { return new TranscribeTab(context); };
    tabs.history = [](ViewContext& context) -> QWidget* { return new HistoryTab(context); };
    tabs.settings = [](ViewContext& context) -> QWidget* { return new SettingsTab(context); };
    return tabs;
}

// ---- TabButton

TabButton::TabButton(QString symbolName, QString title, QWidget* parent)
    : QAbstractButton(parent), symbolName_(std::move(symbolName)), animation_(new QVariantAnimation(this)) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    animation_->setDuration(animationMs);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    // The highlight follows the animation frame by frame, and each frame repaints.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        highlight_ = value.toReal();
        update();
    });
}

void TabButton::setSelected(bool selected, bool animated) {
    // Returns early only when nothing would change; while an animation runs, the same request
    // still stops it and sets or animates toward the target.
    if (selected == selected_ && animation_->state() != QAbstractAnimation::Running)
        return;
    selected_ = selected;
    const qreal target = selected ? 1.0 : 0.0;
    animation_->stop();
    if (animated) {
        // Starting from the current highlight lets a reversed selection mid-animation turn back
        // smoothly instead of jumping.
        animation_->setStartValue(highlight_);
        animation_->setEndValue(target);
        animation_->start();
    } else {
        highlight_ = target;
        update();
    }
}

QSize TabButton::sizeHint() const {
    QFont titleFont = font();
    // With a 13-pixel title line the height is 8 + 14 + 3 + 13 + 8 = 46; the width of 80 is only a
    // hint, since the Expanding policy spreads the buttons over the bar.
    titleFont.setPixelSize(10);
    // 8 padding, 14 symbol, 3 spacing, the title line, 8 padding.
    return {80, 8 + 14 + 3 + QFontMetrics(titleFont).height() + 8};
}

void TabButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TabButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void TabButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    // The accent tint grows with highlight_, from none when plain to 0.55 when selected.
    paintGlass(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, pal, hovered_,
               pal.color(QPalette::Highlight), 0.55 * highlight_);

    // The same highlight fades the symbol and title from the secondary colour to white.
    const QColor foreground = mix(secondaryColour(pal), QColor(Qt::white), highlight_);
    QFont titleFont = font();
    titleFont.setPixelSize(10);
    titleFont.setWeight(QFont::Medium);
    const QFontMetrics metrics(titleFont);
    const qreal stackHeight = 14 + 3 + metrics.height();
    // The symbol and title are centred together; the title starts 17 below the top, past the
    // 14-pixel symbol and 3 of spacing.
    const qreal top = (height() - stackHeight) / 2;
    paintSymbol(painter, symbolName_, QRectF(width() / 2.0 - 7, top, 14, 14), foreground);
    painter.setFont(titleFont);
    painter.setPen(foreground);
    painter.drawText(QRectF(0, top + 17, width(), metrics.height()), Qt::AlignHCenter | Qt::AlignTop, text());
    if (hasFocus())
        paintFocusRing(painter, rect(), 14);
}

void TabButton::keyPressEvent(QKeyEvent* event) {
    // Keys clickOnReturn does not take go on to the stock button handling.
    if (!clickOnReturn(*this, *event))
        QAbstractButton::keyPressEvent(event);
}

// ---- MenuBarView

MenuBarView::MenuBarView(Dependencies dependencies, TabFactory tabs, QWidget* parent)
    : QWidget(parent),
      context_{dependencies.transcription,
               dependencies.settings,
               dependencies.updates,
               state_,
               dependencies.clipboard,
               dependencies.accessibility,
               std::move(dependencies.openUrl),
               dependencies.scheduler},
      tabs_(std::move(tabs)) {
    setObjectName(QStringLiteral("MenuBarView"));
    // Full height where the screen has room; on a small screen (or a large scale
    // factor) the popup is shorter and the tabs' lists and text scroll.
    setFixedWidth(width);
    setMinimumHeight(200);
    setMaximumHeight(height);
    resize(width, height);
    // Read before any tab is built, so the first tab sees current values.
    refreshAccessibilityStatus();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header row: empty, padded 2 on top and 10 below; sized at each showing.
    header_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    root->addSpacerItem(header_);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(tabBarInset, 0, tabBarInset, 14);
    bar->setSpacing(6);
    // The order of the buttons is the tab order: index i selects tab i.
    const std::array<std::pair<const char*, const char*>, 3> buttons = {
        {{"mic.fill", "Transcribe"}, {"clock.fill", "History"}, {"gear", "Settings"}}};
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        auto* button =
            new TabButton(QString::fromLatin1(buttons[i].first), QString::fromLatin1(buttons[i].second));
        connect(button, &QAbstractButton::clicked, this, [this, i] { selectTab(static_cast<int>(i)); });
        bar->addWidget(button);
        tabButtons_[i] = button;
    }
    root->addLayout(bar);

    contentHost_ = new ContentHost;
    // Stretch 1 gives the content host all the height left under the bar.
    root->addWidget(contentHost_, 1);

    // The first content is built without a fade, and before subscribing, so that only later
    // changes animate.
    showTab(state_.selectedTab(), false);
    selectedTabSubscription_ =
        state_.selectedTab.subscribeToChanges([this](const int& tab) { showTab(tab, true); });
}

MenuBarView::~MenuBarView() = default;

void MenuBarView::selectTab(int tab) {
    // Only sets the state; the subscription then shows the tab.
    state_.selectedTab.set(tab);
}

void MenuBarView::refreshAccessibilityStatus() {
    const bool trusted = context_.accessibility.isTrusted();
    // When trusted, the missing-text is cleared and both finer abilities count as present without
    // asking.
    state_.accessibilityMissing.set(trusted ? std::string() : context_.accessibility.whatIsMissing());
    state_.accessibilityGranted.set(trusted);
    state_.keyHeard.set(trusted || context_.accessibility.canHearKeys());
    state_.pasteTyped.set(trusted || context_.accessibility.canTypePaste());
}

int MenuBarView::headerHeight(bool composited) {
    // The header row belongs to a popup whose frame a compositor draws with its
    // rounding and shadow; on a plain desktop it would be an empty strip, and the
    // tabs sit as far from the top as from the sides.
    return composited ? 2 + 10 : tabBarInset;
}

void MenuBarView::showEvent(QShowEvent* event) {
    const int header = headerHeight(compositingManagerRunning());
    // A compositor may start or stop between showings; a spacer's new size does not reach the
    // layout on its own, so the layout is invalidated.
    if (header_->sizeHint().height() != header) {
        header_->changeSize(0, header, QSizePolicy::Minimum, QSizePolicy::Fixed);
        layout()->invalidate();
    }
    QWidget::showEvent(event);
    refreshAccessibilityStatus();
}

QWidget* MenuBarView::makeTabContent(int tab) {
    switch (tab) {
        case MenuBarViewState::transcribeTab: {
            // page_ always holds the factory's page, while the returned widget wraps it
            // differently per tab.
            page_ = tabs_.transcribe(context_);
            auto* padded = new QWidget;
            auto* layout = new QVBoxLayout(padded);
            layout->setContentsMargins(14, 2, 14, 14);
            layout->setSpacing(12);
            layout->addWidget(page_);
            return padded;
        }
        case MenuBarViewState::historyTab: {
            page_ = tabs_.history(context_);
            auto* stack = new QWidget;
            auto* layout = new QVBoxLayout(stack);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            layout->addWidget(page_);
            return stack;
        }
        // Reached by any tab number other than 0 and 1.
        default: {
            page_ = tabs_.settings(context_);
            // The same slim scroll bar as every other scrolling list, always shown.
            auto* scroll = makeScrollArea(page_);
            scroll->setObjectName(QStringLiteral("settingsScroll"));
            scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            return scroll;
        }
    }
}

void MenuBarView::showTab(int tab, bool animated) {
    // Any value but 0 and 1 is the Settings tab.
    const int identity = (tab == 0 || tab == 1) ? tab : 2;
    // The buttons are updated even when the tab is unchanged; setSelected returns early where
    // nothing moves.
    for (std::size_t i = 0; i < tabButtons_.size(); ++i) {
        tabButtons_[i]->setSelected(static_cast<int>(i) == identity, animated);
    }
    // Selecting the displayed tab again keeps its content rather than rebuilding it.
    if (identity == displayedTab_)
        return;
    displayedTab_ = identity;

    if (QWidget* outgoing = content_) {
        // The outgoing content takes no more clicks while it fades under the new one.
        outgoing->setAttribute(Qt::WA_TransparentForMouseEvents);
        if (animated) {
            fade(outgoing, 1.0, 0.0, [outgoing] { outgoing->deleteLater(); });
        } else {
            outgoing->deleteLater();
        }
    }
    QWidget* incoming = makeTabContent(identity);
    incoming->setParent(contentHost_);
    // Sized here because the host sizes children only on its own resize.
    incoming->setGeometry(contentHost_->rect());
    content_ = incoming;
    incoming->show();
    // Raised so the incoming content lies over the outgoing while both overlap.
    incoming->raise();
    if (animated)
        fade(incoming, 0.0, 1.0, [incoming] { incoming->setGraphicsEffect(nullptr); });
}

}  // namespace plumo

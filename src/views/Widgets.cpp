/*
 * Holds the popup's shared widget toolkit: palette colours and fonts, label helpers, recoloured
 * SVG symbols, the translucent glass fill, small indicators, buttons and a switch, a combo-box
 * selector, a confirmation sheet, a styled scroll area, and RenderScheduler. paintGlass is the
 * common painter: GlassCard and GlassButton each pass it a GlassStyle along with their hover and
 * press state. GlassButton lays out a Spinner, a SymbolView and an ElidedLabel in one row and
 * pushes its opacity into their colours. ConfirmationSheet stacks a GlassCard, LineLimitedLabels
 * and GlassButtons over a window. RenderScheduler merges change notifications into one posted
 * render.
 */
#include "views/Widgets.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QSvgRenderer>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

// The symbol drawings live in a resource file of this static library; naming it
// here keeps the linker from dropping it.
static void initSymbolResources() {
    Q_INIT_RESOURCE(symbols);
}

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
    // Points are set as pixels, so one point draws as one device-independent pixel. The value is
    // rounded and at least 1: 10.4 becomes 10, and 0.3 becomes 1.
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

QLabel* makeText(const QString& text, const QFont& font, const QColor& colour, bool wrap, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text, so a '<' or '&' in the text shows as written instead of being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(wrap);
    setTextColour(label, colour);
    return label;
}

LineLimitedLabel* makeWrappingText(const QFont& font, const QColor& colour, QWidget* parent) {
    // A line limit of 0 means no limit: limitedText shows every line and only writes in breaks
    // where a word was split.
    auto* label = new LineLimitedLabel(0, parent);
    label->setFont(font);
    setTextColour(label, colour);
    return label;
}

QLabel* makeCaption(const QString& text, QWidget* parent) {
    return makeText(text, captionFont(), palette::secondaryText(), true, parent);
}

// ---- Symbols ----

namespace {

QString symbolPath(const QString& name) {
    return QStringLiteral(":/plumo/symbols/%1.svg").arg(name);
}

}  // namespace

bool symbolExists(const QString& name) {
    initSymbolResources();
    return QFile::exists(symbolPath(name));
}

QPixmap symbolPixmap(const QString& name, int size, const QColor& colour, qreal devicePixelRatio) {
    initSymbolResources();
    // Every input that changes the pixels is in the key, the colour as eight hex digits of ARGB,
    // so equal requests share one cached pixmap.
    const QString key = QStringLiteral("plumo-symbol:%1:%2:%3:%4")
                            .arg(name)
                            .arg(size)
                            .arg(colour.rgba(), 8, 16)
                            .arg(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;

    // Rounded up and never below 1, so size 16 at ratio 1.5 gives a 24×24 image and size 0 gives
    // 1×1.
    const int pixels = std::max(1, static_cast<int>(std::ceil(size * devicePixelRatio)));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(symbolPath(name));
    // A missing symbol leaves the image transparent, and the loop then leaves every pixel as it
    // is.
    if (renderer.isValid()) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    }
    // Black is ink, white is a hole: coverage = alpha x (1 - lightness).
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            const int alpha = qAlpha(pixel);
            if (alpha == 0)
                continue;
            // The pixel is premultiplied, so the channel sum over 3×alpha is its real lightness
            // from 0 to 1.
            const double lightness = (qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / (3.0 * alpha);
            const double coverage = alpha / 255.0 * std::clamp(1.0 - lightness, 0.0, 1.0) * colour.alphaF();
            const int a = static_cast<int>(std::lround(coverage * 255));
            // Stored premultiplied, to match the image's format.
            line[x] = qRgba(colour.red() * a / 255, colour.green() * a / 255, colour.blue() * a / 255, a);
        }
    }
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    // The ratio makes the pixmap draw at size logical pixels on any screen.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

// ---- Glass ----

void paintGlass(QPainter& painter, const QRectF& rect, const GlassStyle& style, bool hovered, bool pressed) {
    // Saved and restored so the caller's pen, brush and render hints are unchanged afterwards.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel, so the one-pixel rim lies on pixel centres and draws sharp rather
    // than smeared over two pixels.
    const QRectF box = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal limit = std::min(box.width(), box.height()) / 2;
    // A negative radius asks for fully round ends. Otherwise the radius is clamped to half the
    // shorter side: a 40×20 rect gives a 39×19 box, so a radius of 14 becomes 9.5.
    const qreal radius = style.cornerRadius < 0 ? limit : std::min(style.cornerRadius, limit);
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);

    // Only interactive glass reacts to the pointer, and pressed outranks hovered: it brightens
    // both gradient stops by 0.08, where hover adds 0.04.
    qreal lift = 0;
    if (style.interactive && pressed)
        lift = 0.08;
    else if (style.interactive && hovered)
        lift = 0.04;
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.11 + lift));
    fill.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.06 + lift));
    painter.fillPath(path, fill);
    // The tint's own alpha is scaled by tintOpacity. An opaque orange at 0.15 lays a 15% orange
    // wash over the white fill.
    if (style.tint && style.tintOpacity > 0) {
        QColor tint = *style.tint;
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
    // Translucent, so the area outside the rounded corners shows what lies beneath instead of a
    // filled rectangle.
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
    // An optional opaque ground under the glass, using the same inset and radius rule as
    // paintGlass so both outlines match.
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
    paintGlass(painter, rect(), style_, hovered_);
}

void GlassCard::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    // Non-interactive glass looks the same when hovered, so it needs no repaint.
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

// ---- Dot, spinner, badge, symbol ----

Dot::Dot(int diameter, QColor colour, QWidget* parent) : QWidget(parent), colour_(std::move(colour)) {
    // The size is fixed to the diameter and the ellipse fills it.
    setFixedSize(diameter, diameter);
}

void Dot::setColour(const QColor& colour) {
    if (colour_ == colour)
        return;
    colour_ = colour;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    // A fully transparent colour paints nothing, which blanks the dot while it keeps its place in
    // the layout.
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
    // Each 60 ms tick turns the arc by 30 degrees, so one full turn takes 12 ticks, or 720 ms.
    timer_->setInterval(60);
    connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke is a sixth of the width, at least 1.2: a 10-point spinner draws about 1.67 wide,
    // and a 14-point one about 2.33.
    const qreal width = std::max<qreal>(1.2, this->width() / 6.0);
    // Inset by half the stroke, so the whole ring stays inside the widget.
    const QRectF box = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QColor track = palette::secondaryText();
    track.setAlphaF(0.25f);
    painter.setPen(QPen(track, width));
    painter.drawEllipse(box);
    painter.setPen(QPen(palette::primaryText(), width, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arc angles in sixteenths of a degree, counterclockwise. The negative start makes
    // the 100-degree arc move clockwise as angle_ grows.
    painter.drawArc(box, -angle_ * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent* event) {
    // The timer runs only while the spinner is shown, so a hidden spinner costs no repaints.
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
    // Horizontal margins of 5 and vertical margins of 1 give the capsule room around its text.
    setContentsMargins(5, 1, 5, 1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Badge::paintEvent(QPaintEvent* event) {
    {
        // Only the tint and a faint rim: a lighter base would wash out the small coloured text.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor tint = colour_;
        tint.setAlphaF(0.3f);
        QColor rim = colour_;
        rim.setAlphaF(0.35f);
        painter.setPen(QPen(rim, 1));
        painter.setBrush(tint);
        // A radius of half the height gives a capsule whatever the text's width.
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }
    // The inner scope ends the painter before QLabel::paintEvent opens its own on the same widget,
    // and the text lands on top of the capsule.
    QLabel::paintEvent(event);
}

SymbolView::SymbolView(QString name, int pointSize, QColor colour, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), pointSize_(pointSize), colour_(std::move(colour)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(const QString& name) {
    if (name_ == name)
        return;
    name_ = name;
    update();
}

void SymbolView::setColour(const QColor& colour) {
    if (colour_ == colour)
        return;
    colour_ = colour;
    update();
}

QSize SymbolView::sizeHint() const {
    return {pointSize_, pointSize_};
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap pixmap = symbolPixmap(name_, pointSize_, colour_, devicePixelRatioF());
    const QPointF origin((width() - pointSize_) / 2.0, (height() - pointSize_) / 2.0);
    painter.drawPixmap(origin, pixmap);
}

// ---- Elided text ----

namespace {
const QString& ellipsis() {
    // One shared horizontal ellipsis character, used both to measure and to append.
    static const QString text(QChar(0x2026));
    return text;
}
}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::setFullText(const QString& text) {
    // The same non-empty text returns early. An empty text always goes through, so the shown text
    // and tooltip are cleared as well.
    if (text == fullText_ && !text.isEmpty())
        return;
    fullText_ = text;
    elide();
    // The size hint is measured from fullText_, so layouts must ask for it again.
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    const int frame = 2 * margin();
    // Measured from the whole text, so a layout offers room for all of it and eliding only happens
    // when it cannot.
    return {metrics.horizontalAdvance(fullText_) + m.left() + m.right() + frame,
            metrics.height() + m.top() + m.bottom() + frame};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize hint = sizeHint();
    const QMargins m = contentsMargins();
    const int least =
        QFontMetrics(font()).horizontalAdvance(ellipsis()) + m.left() + m.right() + 2 * margin();
    // At most the room of the ellipsis alone plus margins, so the label can shrink to "…" but
    // never past it.
    return {std::min(hint.width(), least), hint.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    const QFontMetrics metrics(font());
    const int width = contentsRect().width() - 2 * margin();
    QString shown = fullText_;
    // While the width is 0 or less (not yet laid out), the full text is shown uncut.
    if (width > 0 && metrics.horizontalAdvance(fullText_) > width)
        shown = metrics.elidedText(fullText_, Qt::ElideRight, width);
    if (shown != text())
        setText(shown);
    // The tooltip carries the full text only when the shown text was shortened.
    setToolTip(shown == fullText_ ? QString() : fullText_);
}

// ---- Buttons ----

namespace {

struct ControlMetrics {
    int height;
    int padding;
};

// Height and horizontal padding for each control size. The final return covers a value outside the
// listed cases.
ControlMetrics metrics(GlassButton::ControlSize size) {
    switch (size) {
        case GlassButton::ControlSize::mini:
            return {18, 6};
        case GlassButton::ControlSize::small:
            return {24, 10};
        case GlassButton::ControlSize::regular:
            return {32, 14};
    }
    return {32, 14};
}

}  // namespace

GlassButton::GlassButton(Style style, ControlSize size, QWidget* parent)
    : QAbstractButton(parent), style_(style), controlSize_(size) {
    // Hover events are needed for enterEvent and leaveEvent to brighten the glass.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    // Prominent buttons sit on a strong tint and draw their content in pure white. Other styles
    // use the primary text colour.
    contentColour_ = style == Style::prominentGlass ? QColor(Qt::white) : palette::primaryText();
    row_ = new QHBoxLayout(this);
    const auto m = metrics(size);
    row_->setContentsMargins(m.padding, 0, m.padding, 0);
    row_->setSpacing(6);
    // Stretches on both sides keep the spinner, symbol and title centred in whatever width the
    // button gets.
    row_->addStretch(1);
    spinner_ = new Spinner(10, this);
    spinner_->hide();
    symbolView_ = new SymbolView({}, 12, contentColour_, this);
    symbolView_->hide();
    // The button's own size follows its hints, not the least its label could take.
    row_->setSizeConstraint(QLayout::SetNoConstraint);
    titleLabel_ = new ElidedLabel(this);
    titleLabel_->hide();
    for (QWidget* child : {static_cast<QWidget*>(spinner_), static_cast<QWidget*>(symbolView_),
                           static_cast<QWidget*>(titleLabel_)}) {
        // The children let the mouse through, so every click and hover lands on the button itself.
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
        row_->addWidget(child, 0, Qt::AlignVCenter);
    }
    row_->addStretch(1);
    updateContentColours();
}

void GlassButton::setLabel(const QString& symbol, int symbolSize, const QString& text, const QFont& font,
                           int spacing) {
    row_->setSpacing(spacing);
    // A SymbolView's size is fixed at construction, so a new symbol size needs a new view. It
    // takes the current content colour and lets clicks through like the old one.
    auto* replacement = new SymbolView(symbol, symbolSize, contentColour_, this);
    replacement->setAttribute(Qt::WA_TransparentForMouseEvents);
    delete row_->replaceWidget(symbolView_, replacement);  // the old item is ours to delete
    // The old view is taken out of the layout above and then deleted here, so the button never
    // holds two symbol views.
    delete symbolView_;
    symbolView_ = replacement;
    symbolView_->setVisible(!symbol.isEmpty());
    titleLabel_->setFont(font);
    // setTitle also shows or hides the title, so an empty text leaves just the symbol.
    setTitle(text);
    updateContentColours();
}

void GlassButton::setSymbol(const QString& symbol) {
    symbolView_->setSymbol(symbol);
    symbolView_->setVisible(!symbol.isEmpty());
}

void GlassButton::setTitle(const QString& text) {
    // The text is kept on the QAbstractButton too, and title() reads it back from there.
    setText(text);
    titleLabel_->setFullText(text);
    titleLabel_->setVisible(!text.isEmpty());
}

QString GlassButton::title() const {
    return text();
}
QString GlassButton::symbol() const {
    // isVisibleTo(this) answers by the symbol's own visibility, even while the button itself is
    // hidden.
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
    // Resizes the spinner only when the size changes, so a repeated render with the same size does
    // no layout work.
    if (spinner_->width() != spinnerSize)
        spinner_->setFixedSize(spinnerSize, spinnerSize);
    spinner_->setVisible(busy);
}

bool GlassButton::isBusy() const {
    // Busy is read back from the spinner's own visibility, relative to the button.
    return spinner_->isVisibleTo(this);
}

void GlassButton::setOpacity(qreal opacity) {
    opacity_ = opacity;
    updateContentColours();
}

qreal GlassButton::opacity() const {
    if (opacity_)
        return *opacity_;
    // An explicit opacity wins. Otherwise a disabled button draws at 0.45.
    return isEnabled() ? 1.0 : 0.45;
}

void GlassButton::setFixedContentSize(QSize size) {
    // Drops the padding so content fills the fixed size exactly.
    row_->setContentsMargins(0, 0, 0, 0);
    setFixedSize(size);
}

QSize GlassButton::sizeHint() const {
    QSize hint = row_->sizeHint();
    // Never lower than the control size: a regular button is at least 32 tall, even with a
    // 12-point label.
    hint.setHeight(std::max(hint.height(), metrics(controlSize_).height));
    return hint;
}

void GlassButton::setTitleElides(bool elides) {
    titleElides_ = elides;
    updateGeometry();
}

QSize GlassButton::minimumSizeHint() const {
    // Unless the title may elide, the minimum equals the hint, so a layout can never squeeze the
    // title.
    if (!titleElides_)
        return sizeHint();
    // With eliding allowed, the layout's minimum applies, which includes the ElidedLabel's
    // ellipsis-wide minimum.
    QSize least = row_->minimumSize();
    least.setHeight(std::max(least.height(), metrics(controlSize_).height));
    return least;
}

void GlassButton::updateContentColours() {
    // Children paint themselves, so the button's opacity reaches them through their colours.
    QColor colour = contentColour_;
    // The alphas multiply. The primary text's 235/255 (about 0.92), on a disabled button at 0.45,
    // draws at about 0.41.
    colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity()));
    symbolView_->setColour(colour);
    setTextColour(titleLabel_, colour);
    update();
}

void GlassButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The painter's opacity dims only the glass drawn here. The children are dimmed through their
    // colours.
    painter.setOpacity(opacity());
    const bool pressed = isDown();
    switch (style_) {
        case Style::glass:
            // Plain glass is tinted at 0.55 only when a tint is set.
            paintGlass(painter, rect(), GlassStyle{cornerRadius_, tint_, tint_ ? 0.55 : 0, true}, hovered_,
                       pressed);
            break;
        case Style::prominentGlass:
            // Prominent glass falls back to the accent colour and draws its tint at 0.85.
            paintGlass(painter, rect(),
                       GlassStyle{cornerRadius_, tint_.value_or(palette::accent()), 0.85, true}, hovered_,
                       pressed);
            break;
        case Style::plain:
            // A plain button draws no background unless glass backing is turned on.
            if (glassBacking_)
                paintGlass(painter, rect(), GlassStyle{cornerRadius_, {}, 0, true}, hovered_, pressed);
            break;
    }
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
        // Enabling or disabling changes opacity(), so the children's colours are recomputed.
        updateContentColours();
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
    QAbstractButton::changeEvent(event);
}

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const {
    // The switch is fixed at 32×18 by its size policy and this hint.
    return {32, 18};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.45);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? palette::accent() : QColor::fromRgbF(1, 1, 1, 0.2));
    painter.drawRoundedRect(track, radius, radius);
    // The knob is the track height less 3, leaving 1.5 on each side: an 18-high widget has a
    // 17-high track and a 14-point knob.
    const qreal knob = track.height() - 3;
    // When checked, the knob sits at the right end; otherwise at the left.
    const qreal x = isChecked() ? track.right() - 1.5 - knob : track.left() + 1.5;
    painter.setBrush(QColor(250, 250, 250));
    painter.drawEllipse(QRectF(x, track.top() + 1.5, knob, knob));
}

// ---- Selectors ----

PopupSelector::PopupSelector(QWidget* parent) : QComboBox(parent) {
    // A QStandardItemModel lets each row carry its own flags and font, which group titles need.
    setModel(new QStandardItemModel(this));
    setFont(systemFont(12));
    setCursor(Qt::PointingHandCursor);
    // The wheel neither focuses nor turns a closed selector: it scrolls the page.
    setFocusPolicy(Qt::StrongFocus);
    // The width follows the entries through sizeHint; the stock adjustment would also
    // resize the selector behind its layout's back a moment after a change.
    setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
    // sizeHint is measured over the entries, so every insert, removal or reset asks the layout to
    // measure again.
    for (auto change : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model(), change, this, [this] { updateGeometry(); });
    connect(model(), &QAbstractItemModel::modelReset, this, [this] { updateGeometry(); });
    setStyleSheet(QStringLiteral(
        "QComboBox { color: rgba(255,255,255,235); background: rgba(255,255,255,22);"
        " border: 1px solid rgba(255,255,255,34); border-radius: 6px; padding: 3px 22px 3px 8px; }"
        "QComboBox:hover { background: rgba(255,255,255,34); }"
        // The chevrons are drawn in the right padding: the stock arrow takes no room.
        "QComboBox::drop-down { border: none; width: 0px; }"
        "QComboBox::down-arrow { image: none; width: 0; height: 0; }"
        "QComboBox QAbstractItemView { background: rgb(44,44,48); color: rgba(255,255,255,235);"
        " selection-background-color: rgb(10,132,255); border: 1px solid rgba(255,255,255,40);"
        " outline: 0; padding: 4px; }"));
    // The tooltip depends on the shown entry, so it follows every index change.
    connect(this, &QComboBox::currentIndexChanged, this, [this] { updateToolTip(); });
    connect(this, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        const QString value = valueAt(index);
        // Group titles hold no value, so activating one emits nothing. Only activation by the user
        // emits chosen; setting the index in code does not.
        if (!value.isNull())
            emit chosen(value);
    });
}

void PopupSelector::addGroupTitle(const QString& title) {
    auto* item = new QStandardItem(title);
    // No flags: a title can be neither chosen nor selected in the open list.
    item->setFlags(Qt::NoItemFlags);
    QFont font = systemFont(11, QFont::DemiBold);
    item->setFont(font);
    static_cast<QStandardItemModel*>(model())->appendRow(item);
}

void PopupSelector::addEntry(const QString& label, const QString& value) {
    auto* item = new QStandardItem(label);
    // The value lives in Qt::UserRole. valueAt and indexOfValue read it from there, and a row
    // without it counts as a title.
    item->setData(value, Qt::UserRole);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    static_cast<QStandardItemModel*>(model())->appendRow(item);
}

QString PopupSelector::valueAt(int index) const {
    if (index < 0 || index >= count())
        return {};
    const QVariant stored = itemData(index, Qt::UserRole);
    // A row without a value, such as a group title or an index out of range, gives a null QString.
    return stored.isValid() ? stored.toString() : QString();
}

int PopupSelector::indexOfValue(const QString& value) const {
    for (int i = 0; i < count(); ++i) {
        const QVariant stored = itemData(i, Qt::UserRole);
        if (stored.isValid() && stored.toString() == value)
            return i;
    }
    // -1 when no row holds the value. showValue then selects no row.
    return -1;
}

void PopupSelector::showValue(const QString& value) {
    {
        // Signals are blocked while the index is set in code. That includes currentIndexChanged,
        // so the tooltip is updated by hand after the block ends.
        const QSignalBlocker blocker(this);
        setCurrentIndex(indexOfValue(value));
    }
    updateToolTip();
}

int PopupSelector::textWidth() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The text's room is the style's edit field inside the frame and padding.
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).width();
}

QString PopupSelector::displayedText() const {
    // A negative width from the style is treated as 0.
    return fontMetrics().elidedText(currentText(), Qt::ElideRight, std::max(0, textWidth()));
}

QSize PopupSelector::sizeHint() const {
    // Wide enough for the longest entry (group titles only show in the open list).
    int widest = 0;
    for (int i = 0; i < count(); ++i) {
        // Only rows with a value count toward the width, so a long group title does not widen the
        // closed selector.
        if (!valueAt(i).isNull())
            widest = std::max(widest, fontMetrics().horizontalAdvance(itemText(i)));
    }
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The content height is at least 14 plus 2, so an unusually small font still gives a usable
    // control.
    const QSize contents(widest, std::max(fontMetrics().height(), 14) + 2);
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, contents, this);
}

QSize PopupSelector::minimumSizeHint() const {
    // The frame, the padding and the chevrons, and room for a letter and the ellipsis.
    const QSize hint = sizeHint();
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The edit field is measured at the hint's size, so the frame, padding and chevron room can be
    // found by subtraction.
    option.rect = QRect(0, 0, hint.width(), hint.height());
    const int text =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).width();
    // The fixed parts plus "M…": for example a 200-wide hint with a 170-wide field leaves 30, plus
    // the width of "M…".
    const int least = hint.width() - text + fontMetrics().horizontalAdvance(QStringLiteral("M") + ellipsis());
    return {std::min(hint.width(), least), hint.height()};
}

void PopupSelector::updateToolTip() {
    const QString shown = displayedText();
    // A tooltip appears only when the shown entry is cut short.
    setToolTip(shown == currentText() ? QString() : currentText());
}

void PopupSelector::resizeEvent(QResizeEvent* event) {
    // A new width can change whether the shown entry is cut, so the tooltip is rechecked.
    QComboBox::resizeEvent(event);
    updateToolTip();
}

void PopupSelector::wheelEvent(QWheelEvent* event) {
    // Only the open list takes the wheel; over the closed selector it scrolls what holds it.
    event->ignore();
}

void PopupSelector::paintEvent(QPaintEvent*) {
    {
        // The stock drawing, with the chosen entry shortened to the room it has.
        QStylePainter stylePainter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        stylePainter.drawComplexControl(QStyle::CC_ComboBox, option);
        // The frame is drawn first with the full text's option. The label is then drawn with the
        // shortened text in its place.
        option.currentText = displayedText();
        stylePainter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
    // The up-and-down chevrons of a pop-up menu, drawn at the trailing edge.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette::secondaryText(), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The chevrons are centred 12 points from the right edge, inside the 22-point right padding
    // set in the style sheet.
    const QPointF centre(width() - 12.0, height() / 2.0);
    // Each chevron is 6 wide and 3 tall, with the pair 3 apart at the centre.
    painter.drawPolyline(
        QPolygonF({centre + QPointF(-3, -1.5), centre + QPointF(0, -4.5), centre + QPointF(3, -1.5)}));
    painter.drawPolyline(
        QPolygonF({centre + QPointF(-3, 1.5), centre + QPointF(0, 4.5), centre + QPointF(3, 1.5)}));
}

// ---- Text with a line limit ----

LineLimitedLabel::LineLimitedLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(maxLines) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    // The vertical policy is Minimum, so the label is never laid out shorter than its hint, which
    // is the height its lines need.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

void LineLimitedLabel::setFullText(const QString& text) {
    fullText_ = text;
    // Laid out at the current width. Before the first layout that width is 0, and the full text
    // shows until resizeEvent cuts it.
    setText(limitedText(contentsRect().width()));
    updateGeometry();
}

QString LineLimitedLabel::limitedText(int width) const {
    // With no width yet, or no text, there is nothing to measure and the text is returned as it
    // is.
    if (width <= 0 || fullText_.isEmpty())
        return fullText_;
    // The layout breaks only at line separators, so the text's own line breaks become those.
    QString laid = fullText_;
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laid, font());
    QTextOption option;
    // Breaks inside a word only when the word is wider than the line, so a long model name still
    // wraps.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<std::pair<int, int>> lines;  // start, length
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.emplace_back(line.textStart(), line.textLength());
        // Stops after one line past the limit. That is enough to know the text overflows, without
        // laying out the rest.
        if (maxLines_ > 0 && static_cast<int>(lines.size()) > maxLines_)
            break;
    }
    layout.endLayout();

    // This branch covers no limit, or a text that fits within it.
    if (maxLines_ <= 0 || static_cast<int>(lines.size()) <= maxLines_) {
        // Every line shows. Where a word was broken inside, the break is written
        // into the text, since the label itself only breaks between words.
        QString shown;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const QString part = laid.mid(lines[i].first, lines[i].second);
            shown += part;
            const bool last = i + 1 == lines.size();
            // A line ending in a non-space character was broken inside a word, so a break is
            // written in. Lines ending at a space need none, since the label wraps there too.
            if (!last && !part.isEmpty() && !part.back().isSpace())
                shown += QChar::LineSeparator;
        }
        // Layout separators go back to newlines, which is what QLabel breaks on.
        shown.replace(QChar::LineSeparator, QLatin1Char('\n'));
        return shown;
    }

    // Keep the shown lines' breaks, and cut the last one with an ellipsis.
    QStringList shown;
    for (int i = 0; i + 1 < maxLines_; ++i) {
        // The first maxLines-1 lines are kept as laid out, with their edge spaces trimmed.
        shown << laid.mid(lines[i].first, lines[i].second).trimmed();
    }
    QString rest = laid.mid(lines[maxLines_ - 1].first);
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    QFontMetrics metrics(font());
    // The ellipsis is appended first, so even a rest that happens to fit ends in one.
    QString last = metrics.elidedText(rest + ellipsis(), Qt::ElideRight, width);
    // The rest is longer than the line by construction, so it must end in an ellipsis.
    if (!last.endsWith(ellipsis()))
        last = metrics.elidedText(rest, Qt::ElideRight, width - metrics.horizontalAdvance(ellipsis())) +
               ellipsis();
    shown << last;
    return shown.join(QLatin1Char('\n'));
}

int LineLimitedLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    // At least 1, so margins wider than the label still give a positive width to measure at.
    const int inner = std::max(1, width - m.left() - m.right());
    QTextDocument document;
    document.setDefaultFont(font());
    document.setDocumentMargin(0);
    document.setPlainText(limitedText(inner));
    document.setTextWidth(inner);
    // The document measures the same limited text the label shows, so the height matches the shown
    // lines, rounded up, plus the vertical margins.
    return static_cast<int>(std::ceil(document.size().height())) + m.top() + m.bottom();
}

QSize LineLimitedLabel::sizeHint() const {
    // At least 40 wide, so an empty or tiny text still gets a usable height.
    const int width = std::max(QLabel::sizeHint().width(), 40);
    return {width, heightForWidth(width)};
}

QSize LineLimitedLabel::minimumSizeHint() const {
    // A minimum width of 0 lets layouts narrow the label freely. The height is taken at the
    // current width, or at 40 before the label is laid out.
    return {0, heightForWidth(std::max(width(), 40))};
}

void LineLimitedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    const QString text = limitedText(contentsRect().width());
    // setText runs only when the cut changes, which avoids needless relayouts on every resize.
    if (text != this->text())
        setText(text);
}

// ---- Confirmation sheet ----

ConfirmationSheet::ConfirmationSheet(QWidget* window, const QString& title, const QString& message,
                                     const QString& confirmTitle, const QString& cancelTitle)
    : QWidget(window) {
    setObjectName(QStringLiteral("ConfirmationSheet"));
    // Strong focus lets the sheet take the keyboard, so Escape reaches keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    // The sheet covers the whole window, so it dims the window and catches clicks anywhere on it.
    setGeometry(window->rect());
    // Watches the window's resizes, which eventFilter follows.
    window->installEventFilter(this);

    // Opaque: the dimmed popup must not show through the question and its buttons.
    card_ = new GlassCard(GlassStyle{14, std::nullopt, 0, false}, this);
    // An opaque ground under the glass, so the dimmed popup behind does not show through the card.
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
    // Either button ends the sheet through finish, which reports each outcome only once.
    connect(confirm_, &QAbstractButton::clicked, this, [this] { finish(Outcome::confirmed); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { finish(Outcome::cancelled); });

    // The window width less 40, kept between 200 and 280: a 300-wide window gives 260, a 500-wide
    // one gives 280, and a 220-wide one gives 200.
    const int cardWidth = std::min(280, std::max(200, window->width() - 40));
    card_->setFixedWidth(cardWidth);
    // As tall as its texts need at this width (adjusting the size would measure
    // them at their own, narrower preferred width and leave gaps).
    card_->setFixedHeight(card_->layout()->totalHeightForWidth(cardWidth));
    // Centred, but its top stays at least 12 from the window's top when the card is taller than
    // the room.
    card_->move((width() - cardWidth) / 2, std::max(12, (height() - card_->height()) / 2));
    show();
    raise();
    // Focus is taken at once, so Escape works without a click first.
    setFocus(Qt::OtherFocusReason);
}

QString ConfirmationSheet::title() const {
    return title_->fullText();
}
QString ConfirmationSheet::message() const {
    return message_->fullText();
}

void ConfirmationSheet::finish(Outcome outcome) {
    // Only the first outcome counts. A second click or Escape before deletion emits nothing.
    if (finished_)
        return;
    finished_ = true;
    hide();
    emit finished(outcome);
    // Deleted later rather than now, since finish runs inside this widget's own click or key
    // handling.
    deleteLater();
}

void ConfirmationSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A translucent black fill dims the window under the card.
    painter.fillRect(rect(), QColor(0, 0, 0, 110));
}

void ConfirmationSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        finish(Outcome::dismissed);
        return;
    }
    QWidget::keyPressEvent(event);
}

void ConfirmationSheet::mousePressEvent(QMouseEvent* event) {
    // A press on the card's plain background travels up to the sheet too, so only presses outside
    // the card's rect dismiss it.
    if (!card_->geometry().contains(event->position().toPoint()))
        finish(Outcome::dismissed);
}

bool ConfirmationSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        // The sheet keeps covering the window and recentres the card, with the same rule as the
        // constructor.
        setGeometry(parentWidget()->rect());
        card_->move((width() - card_->width()) / 2, std::max(12, (height() - card_->height()) / 2));
    }
    // Window events are passed on unchanged. The sheet only observes the resize.
    return QWidget::eventFilter(watched, event);
}

// ---- Scrolling ----

QScrollArea* makeScrollArea(QWidget* content, QWidget* parent) {
    auto* area = new QScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    // The content is resized to the viewport, so with horizontal scrolling off it always takes the
    // visible width.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setWidget(content);
    // The area, its viewport and the content paint no background, so whatever sits beneath shows
    // through.
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    area->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { width: 7px; background: transparent; margin: 2px 1px 2px 0; }"
                       "QScrollBar::handle:vertical { background: rgba(255,255,255,70); border-radius: 3px; "
                       "min-height: 24px; }"
                       "QScrollBar::handle:vertical:hover { background: rgba(255,255,255,110); }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    return area;
}

// ---- Rendering after changes ----

RenderScheduler::RenderScheduler(Scheduler& scheduler, std::function<void()> render)
    : scheduler_(scheduler), state_(std::make_shared<State>(State{std::move(render), false})) {}

RenderScheduler::~RenderScheduler() = default;

void RenderScheduler::observe(ObservableObject& object) {
    // Each change announced by the object asks for a render. The subscription lives as long as
    // this scheduler.
    subscriptions_.push_back(object.objectWillChange.subscribe([this] { setNeedsRender(); }));
}

void RenderScheduler::keep(Subscription subscription) {
    // Keeps other subscriptions alive for as long as the scheduler.
    subscriptions_.push_back(std::move(subscription));
}

void RenderScheduler::setNeedsRender() {
    // Changes that arrive before the posted task runs add nothing, so a burst of notifications
    // gives one render.
    if (state_->pending)
        return;
    state_->pending = true;
    // The task holds the state only weakly. If the scheduler is destroyed first, the task finds
    // nothing and does not render.
    std::weak_ptr<State> weak = state_;
    scheduler_.post([weak] {
        if (auto state = weak.lock()) {
            // Cleared before rendering, so a change made during the render posts a new one instead
            // of being lost.
            state->pending = false;
            state->render();
        }
    });
}

}  // namespace plumo

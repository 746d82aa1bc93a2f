#include "core/OverlayWindow.h"

#include "platform/Compositing.h"
#include "platform/OverlaySurface.h"
#include "platform/Scheduler.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <cmath>

#include <algorithm>
#include <cmath>

namespace plumo {
namespace {

constexpr int dotLeading = 18;
constexpr int dotSize = 12;
constexpr int labelLeading = 6;  // from the dot's trailing edge
constexpr int labelTrailing = 18;
constexpr qreal cornerRadius = OverlayManager::panelHeight / 2.0;  // semicircular ends

// A dark, slightly translucent heads-up background, white text, the system's red.
const QColor backgroundColor(30, 30, 32, 224);
const QColor dotColor(255, 69, 58);
const QColor textColor(Qt::white);

QPainterPath pillShape(const QRectF& rect) {
    QPainterPath path;
    path.addRoundedRect(rect, cornerRadius, cornerRadius);
    return path;
}

}  // namespace

OverlayPanel::OverlayPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                           // On X11 the window manager then neither places, decorates,
                           // lists nor focuses it, on every workspace alike.
                           Qt::X11BypassWindowManagerHint) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(OverlayManager::panelWidth, OverlayManager::panelHeight);
}

void OverlayPanel::setAlphaValue(double alpha) {
    alpha_ = alpha;
    if (windowOpacitySupported())
        setWindowOpacity(alpha);
}

void OverlayPanel::setClippedToShape(bool clipped) {
    if (clipped) {
        setMask(QRegion(pillShape(rect()).toFillPolygon().toPolygon()));
    } else {
        clearMask();
    }
}

QImage OverlayPanel::picture(int scale) {
    QImage content(size() * scale, QImage::Format_ARGB32_Premultiplied);
    content.setDevicePixelRatio(scale);
    content.fill(Qt::transparent);
    render(&content, QPoint(), QRegion(), QWidget::DrawChildren);
    if (alpha_ >= 1.0)
        return content;
    QImage faded(content.size(), QImage::Format_ARGB32_Premultiplied);
    faded.setDevicePixelRatio(scale);
    faded.fill(Qt::transparent);
    QPainter painter(&faded);
    painter.setOpacity(alpha_);
    painter.drawImage(QPoint(0, 0), content);
    painter.end();
    return faded;
}

void OverlayPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(pillShape(rect()), backgroundColor);
}

OverlayDot::OverlayDot(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void OverlayDot::setAlphaValue(double alpha) {
    alpha_ = alpha;
    update();
}

void OverlayDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(alpha_);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dotColor);
    painter.drawEllipse(rect());
}

OverlayLabel::OverlayLabel(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont labelFont = font();
    // Sizes here are in the same logical pixels as the panel's 160 x 40.
    labelFont.setPixelSize(13);
    labelFont.setWeight(QFont::DemiBold);
    setFont(labelFont);
}

void OverlayLabel::setText(const QString& text) {
    text_ = text;
    update();
}

QString OverlayLabel::shownText() const {
    return fontMetrics().elidedText(text_, Qt::ElideRight, width());
}

void OverlayLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(textColor);
    painter.drawText(rect(), Qt::AlignCenter, shownText());
}

OverlayManager::OverlayManager(Scheduler& scheduler, OverlaySurface* surface)
    : scheduler_(scheduler), surface_(surface) {
    setupPanel();
}

OverlayManager::~OverlayManager() = default;

void OverlayManager::setupPanel() {
    panel_ = std::make_unique<OverlayPanel>();
    dot_ = new OverlayDot(panel_.get());
    dot_->setGeometry(dotLeading, (panelHeight - dotSize) / 2, dotSize, dotSize);
    label_ = new OverlayLabel(panel_.get());
    placeLabel(true);
    label_->setText(QStringLiteral("Recording"));

    panelFade_ = std::make_unique<FadeAnimation>(
        scheduler_, [this] { return panel_->alphaValue(); },
        [this](double a) {
            panel_->setAlphaValue(a);
            presentPicture();
        });
    dotFade_ = std::make_unique<FadeAnimation>(
        scheduler_, [this] { return dot_->alphaValue(); },
        [this](double a) {
            dot_->setAlphaValue(a);
            presentPicture();
        });
}

void OverlayManager::placeLabel(bool besideDot) {
    // Beside the dot while it shows; without it the label has the pill's middle, so
    // that a centred text is centred in the pill and not right of it.
    const int labelX = besideDot ? dotLeading + dotSize + labelLeading : labelTrailing;
    label_->setGeometry(labelX, 0, panelWidth - labelTrailing - labelX, panelHeight);
}

void OverlayManager::showRecording() {
    dot_->show();
    placeLabel(true);
    label_->setText(QStringLiteral("Recording"));
    startPulse();
    fadeIn();
}

void OverlayManager::presentPicture() {
    if (!surface_ || !onSurface_)
        return;
    // The desktop's surface is measured in the compositor's units, which know nothing
    // of Qt's own scale factor (QT_SCALE_FACTOR): the overlay grows with Plumo's
    // windows only when its size is multiplied by that factor here. The buffer's
    // scale is the output's own, what is left of the screen's pixel ratio.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal screenScale = screen ? screen->devicePixelRatio() : 1.0;
    const double toolkit = toolkitScaleFactor();
    const int bufferScale = std::max(1, static_cast<int>(std::lround(screenScale / toolkit)));
    const QSize logical(static_cast<int>(std::lround(panelWidth * toolkit)),
                        static_cast<int>(std::lround(panelHeight * toolkit)));
    QImage picture = panel_->picture(std::max(1, static_cast<int>(std::ceil(screenScale))));
    const QSize pixels = logical * bufferScale;
    if (picture.size() != pixels)
        picture = picture.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    picture.setDevicePixelRatio(bufferScale);
    surface_->show(picture, static_cast<int>(std::lround(bottomMargin * toolkit)));
}

double OverlayManager::toolkitScaleFactor() {
    bool ok = false;
    const double factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    return ok && factor > 0 ? factor : 1.0;
}

void OverlayManager::showTranscribing() {
    stopPulse();
    dot_->hide();
    placeLabel(false);
    label_->setText(QStringLiteral("Transcribing"));
    presentPicture();
}

void OverlayManager::hide() {
    stopPulse();
    fadeOut();
}

void OverlayManager::startPulse() {
    stopPulse();
    dotPulseUp_ = true;
    // The timer belongs to the manager and stops with it, so its block never
    // outlives what it touches.
    pulseTimer_ = scheduler_.scheduleRepeating(pulseInterval, [this] { pulseStep(); });
}

void OverlayManager::stopPulse() {
    pulseTimer_.reset();
    dotFade_->cancel();
    dot_->setAlphaValue(1.0);
    presentPicture();
}

void OverlayManager::pulseStep() {
    dotFade_->run(dotPulseUp_ ? pulseDimAlpha : 1.0, pulseFadeDuration);
    dotPulseUp_ = !dotPulseUp_;
}

void OverlayManager::fadeIn() {
    if (surface_) {
        // The surface stands at the bottom centre of the screen the compositor chooses.
        onSurface_ = true;
        panel_->setAlphaValue(0.0);
        presentPicture();
        panelFade_->run(1.0, fadeDuration);
        return;
    }
    // Follows the primary screen of the moment; without one the panel stays where it was.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect frame = screen->geometry();
        const int x = static_cast<int>(std::lround(frame.x() + frame.width() / 2.0 - panelWidth / 2.0));
        const int y = frame.y() + frame.height() - bottomMargin - panelHeight;
        panel_->move(x, y);
    }
    panel_->setClippedToShape(!compositingManagerRunning());
    panel_->setAlphaValue(0.0);
    panel_->show();
    panel_->raise();
    // Replaces a fade-out still running, so its completion cannot hide the panel
    // that is being shown now.
    panelFade_->run(1.0, fadeDuration);
}

void OverlayManager::fadeOut() {
    panelFade_->run(0.0, fadeDuration, [this] {
        panel_->hide();
        panel_->setAlphaValue(1.0);
        if (surface_ && onSurface_) {
            onSurface_ = false;
            surface_->hide();
        }
    });
}

}  // namespace plumo

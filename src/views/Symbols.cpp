/*
 * Renders each named SVG symbol from the library's resources into a square image at the device
 * pixel ratio and recolours every pixel into one colour, treating dark ink as coverage and light
 * parts as holes. The results are kept in QPixmapCache under a key built from name, size, colour
 * and ratio. SymbolView is a fixed-size widget: on each paint it asks symbolPixmap for its image
 * and centres it. Its setters repaint only when the value really changes.
 */
#include "views/Symbols.h"

#include <QFile>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>

// The symbol drawings live in a resource file of this static library; naming it
// here keeps the linker from dropping it.
static void initSymbolResources() {
    Q_INIT_RESOURCE(symbols);
}

namespace plumo {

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
    // The key holds every input that changes the pixels, with the colour as eight hex digits of
    // ARGB, so two views sharing all four values share one cached pixmap.
    const QString key = QStringLiteral("plumo-symbol:%1:%2:%3:%4")
                            .arg(name)
                            .arg(size)
                            .arg(colour.rgba(), 8, 16)
                            .arg(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;

    // Device pixels, rounded up and at least 1: size 16 at ratio 1.5 gives 24, and a size of 0
    // still gives a valid 1×1 image.
    const int pixels = std::max(1, static_cast<int>(std::ceil(size * devicePixelRatio)));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(symbolPath(name));
    // An unknown name leaves the image fully transparent, so the loop below skips every pixel and
    // a blank pixmap is cached and returned.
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
            // The channels are premultiplied, so dividing by alpha gives the true lightness from 0
            // to 1. For example, a half-covered black edge pixel (0,0,0,128) has lightness 0 and
            // coverage about 0.5.
            const double lightness = (qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / (3.0 * alpha);
            const double coverage = alpha / 255.0 * std::clamp(1.0 - lightness, 0.0, 1.0) * colour.alphaF();
            const int a = static_cast<int>(std::lround(coverage * 255));
            // Written back premultiplied as well: each channel of the colour is scaled by the new
            // alpha a.
            line[x] = qRgba(colour.red() * a / 255, colour.green() * a / 255, colour.blue() * a / 255, a);
        }
    }
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    // With the ratio set, a painter draws the pixmap at size logical pixels, however many device
    // pixels it holds.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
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
    // Centred, so a widget stretched larger than its point size keeps the symbol in its middle.
    const QPointF origin((width() - pointSize_) / 2.0, (height() - pointSize_) / 2.0);
    painter.drawPixmap(origin, pixmap);
}

}  // namespace plumo

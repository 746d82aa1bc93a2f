/*
 * Finds SVG drawings compiled into the program as Qt resources at ":/plumo/images/<name>.svg" and
 * draws them to pixmaps. registerAssetImages must run before any lookup; assetPixmap draws through
 * assetImage.
 */
#include "app/AssetImages.h"

#include <QGuiApplication>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

// The resource initialiser lives in a static library: the linker keeps it only
// when something calls it.
static void initPlumoResources() {
    Q_INIT_RESOURCE(plumo);
}

namespace plumo {

void registerAssetImages() {
    initPlumoResources();
}

std::shared_ptr<QSvgRenderer> assetImage(std::string_view name) {
    const QString path = QStringLiteral(":/plumo/images/%1.svg")
                             .arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    auto renderer = std::make_shared<QSvgRenderer>(path);
    // A missing or unparsable file gives an invalid renderer, turned into null here.
    if (!renderer->isValid())
        return nullptr;
    return renderer;
}

QPixmap assetPixmap(std::string_view name, QSize size) {
    const auto renderer = assetImage(name);
    if (!renderer)
        return {};
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // With ratio 2, a 16x16 request makes 32x32 device pixels, while painting stays in 16x16
    // logical units.
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer->render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return pixmap;
}

}  // namespace plumo

#pragma once

#include <QPixmap>
#include <QSize>

#include <memory>
#include <string_view>

class QSvgRenderer;

namespace plumo {

// Registers the images compiled into the program; call once before any lookup.
void registerAssetImages();

// One of the program's own drawings by asset name ("MenuBarIcon", "AppIcon",
// "PlumoIcon"); null when there is no such image.
std::shared_ptr<QSvgRenderer> assetImage(std::string_view name);

// The asset drawn at `size` (logical pixels) for the screen's pixel ratio; a
// null pixmap when the image is missing.
QPixmap assetPixmap(std::string_view name, QSize size);

}  // namespace plumo

/*
 * Starts a copy of kwin_wayland on the virtual backend through DbusSessionCompositor, ready once
 * its socket answers. It reads screenshots as raw pixels together with a description that the
 * driver prints.
 */
#include "support/compositors/KWinServer.h"

#include <chrono>
#include <filesystem>
#include <sstream>

namespace plumo::test {

namespace fs = std::filesystem;

KWinServer::KWinServer() : DbusSessionCompositor("kwin.log") {
    if (!setup_.ok())
        return;
    // A plain copy drops the file capability that a container may not grant.
    const fs::path kwin = dir_ / "kwin_wayland";
    std::error_code error;
    // With an error code, the copy reports failure instead of throwing, and ok() then stays false.
    fs::copy_file("/usr/bin/kwin_wayland", kwin, error);
    if (error)
        return;
    start("exec '" + kwin.string() + "' --virtual --no-lockscreen --socket plumo-kwin --width " +
              std::to_string(width) + " --height " + std::to_string(height),
          // The tests' screenshots; a desktop asks whether the caller may take them.
          {"KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1"});
    awaitStart(
        "plumo-kwin", [](const std::string&) { return true; }, std::chrono::seconds(30));
}

QImage KWinServer::screenshot() const {
    const fs::path raw = writableFolder("shots") / "screen.raw";
    std::string output;
    if (runScreenshotDriver("kwin", raw, &output) != 0)
        return {};
    std::istringstream words(output);
    std::string kind;
    int shotWidth = 0, shotHeight = 0, stride = 0, format = 0;
    // The driver's output reads "raw width height stride format", where format is a QImage::Format
    // value.
    words >> kind >> shotWidth >> shotHeight >> stride >> format;
    const std::string pixels = readFile(raw);
    // For example, 1600 x 1000 needs a stride of at least 6400 and at least 6,400,000 bytes;
    // format 0 (Invalid) and values past the enum are refused.
    if (kind != "raw" || shotWidth <= 0 || shotHeight <= 0 || stride < shotWidth * 4 || format <= 0 ||
        format >= QImage::NImageFormats || pixels.size() < static_cast<std::size_t>(stride) * shotHeight)
        return {};
    // This QImage only borrows pixels, which dies on return, so copy() takes the data first.
    return QImage(reinterpret_cast<const uchar*>(pixels.data()), shotWidth, shotHeight, stride,
                  static_cast<QImage::Format>(format))
        .copy()
        .convertToFormat(QImage::Format_ARGB32);
}

}  // namespace plumo::test

#include "platform/files/XdgAutostartLoginItem.h"

#include "platform/AtomicFile.h"
#include "platform/files/XdgPaths.h"

#include <QUtf8StringView>

#include <cstdlib>
#include <optional>

namespace plumo {
namespace {

// The Exec value that runs `path` with no arguments, as the Desktop Entry
// Specification reads it: the path is one double-quoted argument in which `"`,
// `` ` ``, `$` and `\` are escaped with a backslash; `%` is doubled so that it is
// not taken for a field code; then the value as a whole is escaped as a string
// value (backslash, newline, tab, carriage return), which doubles each backslash
// again. Paths that are not UTF-8 have no spelling in a desktop entry.
std::optional<std::string> execValue(const std::string& path) {
    if (!QUtf8StringView(path).isValidUtf8())
        return std::nullopt;
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
        if (c == '%')
            quoted += '%';
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path entry, std::filesystem::path executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

std::filesystem::path XdgAutostartLoginItem::standardLocation() {
    return xdgConfigHome() / "autostart" / "plumo.desktop";
}

Result<void> XdgAutostartLoginItem::registerItem() {
    const auto exec = execValue(executable_.string());
    if (!exec)
        return Error::make("Couldn't register the login item: the program's path " + executable_.string() +
                           " is not UTF-8 text, which a desktop entry cannot hold");
    std::string contents =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Plumo\n"
        "Comment=Push-to-talk dictation\n"
        "Exec=" +
        *exec +
        "\n"
        "Icon=com.plumo.Plumo\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    auto written = writeFileAtomically(entry_, contents);
    if (!written)
        return Error::make("Couldn't register the login item: " + written.error().description);
    return {};
}

Result<void> XdgAutostartLoginItem::unregisterItem() {
    std::error_code ec;
    std::filesystem::remove(entry_, ec);
    if (ec)
        return Error::make("Couldn't remove the login item " + entry_.string() + ": " + ec.message());
    return {};
}

}  // namespace plumo

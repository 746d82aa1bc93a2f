/*
 * Turns login start on and off by writing or deleting a desktop entry at a fixed path.
 * registerItem rewrites the entry whole each time, with its Exec line naming the executable in a
 * quoted form.
 */
#include "platform/XdgAutostartLoginItem.h"

#include "platform/AtomicFile.h"
#include "platform/XdgPaths.h"

namespace plumo {
namespace {

// Quotes a path for the Exec key of a desktop entry.
std::string quoteExec(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        // Each of these four characters gets a backslash before it inside the double quotes, so
        // /opt/a$b becomes "/opt/a\$b".
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path entry, std::filesystem::path executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

std::filesystem::path XdgAutostartLoginItem::standardLocation() {
    return xdgConfigHome() / "autostart" / "plumo.desktop";
}

Result<void> XdgAutostartLoginItem::registerItem() {
    std::string contents =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Plumo\n"
        "Comment=Push-to-talk dictation\n"
        "Exec=" +
        quoteExec(executable_.string()) +
        "\n"
        "Icon=plumo\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    auto written = writeFileAtomically(entry_, contents);
    if (!written)
        return Error::make("Couldn't register the login item: " + written.error().description);
    return {};
}

Result<void> XdgAutostartLoginItem::unregisterItem() {
    std::error_code ec;
    // The error_code overload of remove sets no error for a file that is already gone, so
    // unregistering twice succeeds.
    std::filesystem::remove(entry_, ec);
    if (ec)
        return Error::make("Couldn't remove the login item " + entry_.string() + ": " + ec.message());
    return {};
}

}  // namespace plumo

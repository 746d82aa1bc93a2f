#include "platform/qt/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace plumo {

void QtClipboard::clearContents() {
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear(QClipboard::Clipboard);
        if (clipboard->supportsSelection())
            clipboard->clear(QClipboard::Selection);
    }
}

bool QtClipboard::setString(const std::string& text) {
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    const QString string = QString::fromStdString(text);
    clipboard->setText(string, QClipboard::Clipboard);
    // The PRIMARY selection too: where the focused window is not known the paste is
    // Shift+Insert, which some terminals (xterm) answer from PRIMARY.
    if (clipboard->supportsSelection())
        clipboard->setText(string, QClipboard::Selection);
    // While we own the selection this reads our own data back without a round trip.
    return clipboard->text(QClipboard::Clipboard) == string;
}

}  // namespace plumo

/*
 * Types the wrapped paste only while no window of this process holds the keyboard; otherwise it
 * logs, sends heldBack and leaves the text on the clipboard.
 */
#include "app/OwnWindowPaste.h"

#include "platform/Log.h"

#include <QApplication>
#include <QGuiApplication>

namespace plumo {

OwnWindowPasteGuard::OwnWindowPasteGuard(PasteKeystroke& paste, KeyboardQuery plumoHasKeyboard)
    : paste_(paste), plumoHasKeyboard_(std::move(plumoHasKeyboard)) {}

void OwnWindowPasteGuard::postPasteKeystrokes() {
    if (plumoHasKeyboard_ && plumoHasKeyboard_()) {
        systemLog(
            "[Plumo] Plumo's own window has the keyboard: the text is left on the clipboard, not pasted.");
        heldBack.send();
        return;
    }
    paste_.postPasteKeystrokes();
}

bool OwnWindowPasteGuard::plumoWindowHasKeyboard() {
    // Without an application object no window of this process exists.
    if (!qApp)
        return false;
    return QGuiApplication::focusWindow() != nullptr || QApplication::activePopupWidget() != nullptr;
}

}  // namespace plumo

#pragma once

#include "platform/Clipboard.h"
#include "platform/DesktopSession.h"
#include "platform/PasteKeystroke.h"
#include "platform/qt/QtClipboard.h"

#include <functional>
#include <memory>
#include <string>

namespace plumo {

class DataControlClipboard;
class TypedKeyLog;
class UinputPasteKeystroke;
class WaylandConnection;

// The clipboard and paste backends for the session, chosen once at start and named
// in one log line:
// - X11: the Qt clipboard (CLIPBOARD selection) and XTest.
// - Wayland: the clipboard through data-control on Plumo's own connection (ext,
//   then wlr); where none is offered, the X11 CLIPBOARD through XWayland when Plumo's
//   windows run there (the compositor hands it on to Wayland clients), else Qt's own
//   clipboard, which other windows may not see. The paste through the compositor's
//   virtual-keyboard protocol, else a uinput keyboard, else none (the text stays on
//   the clipboard).
// Main thread only; needs the Qt application.
class TextDelivery {
  public:
    struct Options {
        // The Qt platform plugin Plumo's windows run on ("xcb", "wayland", ...).
        std::string qtPlatform;
        std::string uinputPath = "/dev/uinput";
        // Shared with the X11 key monitor, so that it knows the paste's keys.
        std::shared_ptr<TypedKeyLog> typedKeys;
        // True while the user holds a modifier other than Ctrl; none when unknown.
        std::function<bool()> modifiersHeld;
    };

    TextDelivery(const DesktopSession& session, Options options);
    ~TextDelivery();
    TextDelivery(const TextDelivery&) = delete;
    TextDelivery& operator=(const TextDelivery&) = delete;

    Clipboard& clipboard() { return *clipboard_; }
    PasteKeystroke& pasteKeystroke() { return *paste_; }
    // Whether Plumo can type into other windows: on Wayland, the compositor offers
    // the virtual-keyboard protocol or /dev/uinput could be opened for writing.
    bool canType() const { return canType_; }
    // The uinput keyboard the paste types through, when that was chosen; it follows
    // the login session (SessionInputAccess).
    UinputPasteKeystroke* uinputPaste() const { return uinput_; }
    // What was chosen, as the log line says it.
    const std::string& description() const { return description_; }
    // Plumo's own connection to the compositor on Wayland, for the other backends
    // that need one; none on X11 or without a compositor.
    std::shared_ptr<WaylandConnection> waylandConnection() const { return connection_; }

  private:
    QtClipboard qtClipboard_;
    std::shared_ptr<WaylandConnection> connection_;
    std::unique_ptr<DataControlClipboard> dataControl_;
    std::unique_ptr<PasteKeystroke> paste_;
    UinputPasteKeystroke* uinput_ = nullptr;
    Clipboard* clipboard_ = &qtClipboard_;
    bool canType_ = false;
    std::string description_;
};

}  // namespace plumo

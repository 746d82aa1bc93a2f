/*
 * Chooses how dictated text reaches the focused window: on X11, Qt's clipboard and XTest; on
 * Wayland, a data-control clipboard when the compositor offers one, then a virtual-keyboard paste,
 * else a uinput keyboard, else no paste at all. The Wayland backends share one connection that
 * this class owns; the callbacks given to them hold only weak pointers to it, and the destructor
 * removes the backends before the connection.
 */
#include "app/TextDelivery.h"

#include "platform/Log.h"
#include "platform/input/UinputPasteKeystroke.h"
#include "platform/wayland/DataControlClipboard.h"
#include "platform/wayland/VirtualKeyboardPaste.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/x11/XTestPasteKeystroke.h"

namespace plumo {

namespace {

// The text stays on the clipboard; the user pastes it. Each dictation says so.
class NoPasteKeystroke final : public PasteKeystroke {
  public:
    // canType_ is false with this fallback, so this log line is the only sign of it at each
    // dictation.
    void postPasteKeystrokes() override {
        printLine(
            "[Paste] Left on the clipboard: this session offers Plumo no way to type (no virtual-keyboard "
            "protocol, /dev/uinput not usable).");
    }
};

}  // namespace

TextDelivery::TextDelivery(const DesktopSession& session, Options options) {
    if (!session.wayland) {
        // X11 returns here, so connection_ and dataControl_ are never set.
        paste_ = std::make_unique<XTestPasteKeystroke>(options.typedKeys);
        canType_ = true;
        description_ = "X11 CLIPBOARD through Qt, paste through XTest";
        systemLog("[Plumo] Text delivery: " + description_ + ".");
        return;
    }

    connection_ = WaylandConnection::connect();
    std::string clipboardText;
    dataControl_ = DataControlClipboard::create(connection_, qtClipboard_);
    if (dataControl_) {
        // clipboard_ only points at the object dataControl_ owns.
        clipboard_ = dataControl_.get();
        clipboardText = std::string("clipboard through ") + dataControl_->protocolName();
    } else if (options.qtPlatform == "xcb") {
        clipboardText = "clipboard through the X11 CLIPBOARD of XWayland";
    } else {
        clipboardText = "clipboard through Qt's own (other windows may not see the text)";
    }

    // The focused window, where the compositor tells which toplevel is active;
    // otherwise not known, and the paste keystroke is the one every window takes.
    std::weak_ptr<WaylandConnection> weakConnection = connection_;
    const auto focusedWindow = [weakConnection] {
        auto alive = weakConnection.lock();
        if (alive && !alive->lost()) {
            if (auto appId = alive->activeAppId())
                return FocusedWindow{"", *appId};
        }
        return FocusedWindow{};
    };
    std::string pasteText;
    if (auto virtualKeyboard = VirtualKeyboardPaste::create(connection_, options.modifiersHeld)) {
        virtualKeyboard->setFocusedWindowSource(focusedWindow);
        paste_ = std::move(virtualKeyboard);
        pasteText = "paste through the virtual-keyboard protocol";
    } else {
        std::weak_ptr<WaylandConnection> connection = connection_;
        auto keymap = [connection] {
            auto alive = connection.lock();
            // An empty keymap once the connection is gone or lost.
            return alive && !alive->lost() ? alive->keymap() : std::string();
        };
        if (auto uinput = UinputPasteKeystroke::open(options.uinputPath, keymap, options.modifiersHeld)) {
            uinput->setFocusedWindowSource(focusedWindow);
            // uinput_ points into the object paste_ now owns.
            uinput_ = uinput.get();
            paste_ = std::move(uinput);
            pasteText = "paste through a uinput keyboard";
        }
    }
    // Read before the fallback below, so NoPasteKeystroke never counts as able to type.
    canType_ = paste_ != nullptr;
    if (!paste_) {
        paste_ = std::make_unique<NoPasteKeystroke>();
        pasteText = "no paste (the text is left on the clipboard)";
    }
    description_ = clipboardText + ", " + pasteText;
    systemLog("[Plumo] Text delivery on Wayland: " + description_ + ".");
}

TextDelivery::~TextDelivery() {
    // The backends use the connection's objects: they go first.
    uinput_ = nullptr;
    paste_.reset();
    dataControl_.reset();
    connection_.reset();
}

}  // namespace plumo

#pragma once

#include "platform/PasteKeystroke.h"
#include "platform/PasteRetry.h"
#include "platform/PasteShortcut.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct zwp_virtual_keyboard_v1;
struct xkb_state;

namespace plumo {

class WaylandConnection;
class XkbKeymap;

// Types the paste shortcut (PasteShortcut, chosen from the focused window where the
// compositor tells it, else Shift+Insert) through the compositor's virtual-keyboard protocol
// (zwp_virtual_keyboard_v1, offered by wlroots compositors) on Plumo's own
// connection. The keyboard carries the session's own keymap, as the seat's keyboard
// sent it to this connection, so the focused application reads the keys in the
// layout the user types in; "v" is the key that gives v in it. Without a seat
// keyboard the keymap is xkbcommon's default. The compositor reports these keys to
// clients only, never to the kernel's input devices, so the key monitor cannot see
// them. The keyboard is made when this is and kept. Main thread only.
class VirtualKeyboardPaste final : public PasteKeystroke {
  public:
    // True while a modifier other than Ctrl is held (see PasteRetry); none means
    // nothing is known to be held.
    using ModifiersHeld = std::function<bool()>;

    // None when the connection offers no virtual-keyboard manager or no seat.
    static std::unique_ptr<VirtualKeyboardPaste> create(
        std::shared_ptr<WaylandConnection> connection, ModifiersHeld modifiersHeld = {},
        std::chrono::milliseconds modifierWait = PasteRetry::defaultWait);
    ~VirtualKeyboardPaste() override;

    // Returns at once; the keystroke may follow on a later turn of the event loop.
    void postPasteKeystrokes() override;

    // What is known of the focused window when a paste is typed; unset, nothing.
    void setFocusedWindowSource(std::function<FocusedWindow()> source) { focusedWindow_ = std::move(source); }

    // The evdev key last typed as "v" (0 before the first paste, or when the last
    // shortcut had none).
    std::uint32_t lastKeyForV() const { return lastV_; }
    // The evdev keys of the last paste, in the order they went down.
    const std::vector<std::uint32_t>& lastKeys() const { return lastKeys_; }

  private:
    VirtualKeyboardPaste(std::shared_ptr<WaylandConnection> connection, ModifiersHeld modifiersHeld,
                         std::chrono::milliseconds modifierWait);
    bool typeUnlessModifiersHeld();
    bool uploadKeymap();
    void key(std::uint32_t evdevKey, bool down);

    std::shared_ptr<WaylandConnection> connection_;
    ModifiersHeld modifiersHeld_;
    PasteRetry retry_;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    std::string uploadedKeymap_;
    std::unique_ptr<XkbKeymap> keymap_;
    xkb_state* state_ = nullptr;
    std::function<FocusedWindow()> focusedWindow_;
    std::uint32_t lastV_ = 0;
    std::vector<std::uint32_t> lastKeys_;
    bool toldLost_ = false;
};

}  // namespace plumo

#pragma once

#include "platform/PasteKeystroke.h"
#include "platform/PasteRetry.h"
#include "platform/PasteShortcut.h"

#include <chrono>
#include <cstdint>
#include <memory>

struct _XDisplay;

namespace plumo {

class TypedKeyLog;

// Types the paste shortcut through the XTest extension on the display named by
// DISPLAY, which delivers it to the window that has the keyboard focus. The
// shortcut follows that window's WM_CLASS (choosePasteShortcut): Ctrl+V into an
// ordinary window, the terminal's own paste into a terminal, Shift+Insert where the
// window is not known. Each paste says in one "[Paste]" line what it typed.
//
// The "v" is the key that types v on the current layout (any group, unshifted),
// else the key where a US layout has V. A modifier that is still held and is not
// part of the shortcut would turn it into another one (Ctrl+Shift+V, Ctrl+Alt+V), and
// XTest cannot release a key that another keyboard holds: the X server drops a
// release from a device that did not press the key. So the paste waits until such
// modifiers are up, and is given up (the text stays on the clipboard) when they
// are still held after `modifierWait`.
class XTestPasteKeystroke final : public PasteKeystroke {
  public:
    static constexpr std::chrono::milliseconds defaultModifierWait = PasteRetry::defaultWait;
    static constexpr std::chrono::milliseconds modifierPollInterval = PasteRetry::pollInterval;
    // The key code of V on a US layout under the evdev key codes every X server uses today.
    static constexpr std::uint32_t usLayoutV = 55;

    // `typedKeys`, when given, is told of every key event just before it is typed.
    explicit XTestPasteKeystroke(std::shared_ptr<TypedKeyLog> typedKeys = nullptr,
                                 std::chrono::milliseconds modifierWait = defaultModifierWait);
    ~XTestPasteKeystroke() override;

    // Main thread; returns at once, the keystroke may follow on a later turn of the event loop.
    void postPasteKeystrokes() override;

    // The key code that types "v" on the display's current keyboard layout, as described above.
    static std::uint32_t keycodeForV(_XDisplay* display);

    // The shortcut typed by the last paste, and the window it was chosen for.
    const PasteChoice& lastChoice() const { return lastChoice_; }
    const FocusedWindow& lastWindow() const { return lastWindow_; }

  private:
    // Types the shortcut unless a modifier is held; false when it has to wait.
    bool typeUnlessModifiersHeld();

    std::shared_ptr<TypedKeyLog> typedKeys_;
    PasteRetry retry_;
    PasteChoice lastChoice_{PasteShortcut::controlV, false};
    FocusedWindow lastWindow_;
};

}  // namespace plumo

#pragma once

#include "platform/Observable.h"
#include "platform/PasteKeystroke.h"

#include <functional>

namespace plumo {

// Types the paste only where it lands in another program. While one of Plumo's
// own windows has the keyboard (the popup the user opened to press the record
// button, say), the shortcut would be typed into Plumo itself and paste nothing
// anywhere: it is held back, the text stays on the clipboard, and `heldBack`
// tells the popup to say so. Giving the keyboard back to the window that had it
// first is not done: a Wayland client cannot focus another, and the user is
// looking at the popup. Main thread.
class OwnWindowPasteGuard final : public PasteKeystroke {
  public:
    using KeyboardQuery = std::function<bool()>;

    explicit OwnWindowPasteGuard(PasteKeystroke& paste,
                                 KeyboardQuery plumoHasKeyboard = plumoWindowHasKeyboard);

    void postPasteKeystrokes() override;

    // Sent for each paste that was held back.
    Signal<> heldBack;

    // Whether a window of this process has the keyboard: the focused window, or an
    // open popup (which grabs the keyboard without being focused on X11).
    static bool plumoWindowHasKeyboard();

  private:
    PasteKeystroke& paste_;
    KeyboardQuery plumoHasKeyboard_;
};

}  // namespace plumo

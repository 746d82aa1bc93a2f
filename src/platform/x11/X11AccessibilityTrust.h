#pragma once

#include "platform/AccessibilityTrust.h"

#include <string>

namespace plumo {

// Trusted when the X display offers XInput2 (to watch keys in every
// application) and XTEST (to type into them). Asks the display afresh at each
// call; no display (for example a Wayland session without XWayland) means not
// trusted.
class X11AccessibilityTrust final : public AccessibilityTrust {
  public:
    // `display` names the X display; empty means $DISPLAY.
    explicit X11AccessibilityTrust(std::string display = {});
    bool isTrusted() override;

  private:
    std::string display_;
};

}  // namespace plumo

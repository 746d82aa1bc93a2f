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
    // The extension that is missing, in the X server's own names; empty when both are
    // there or no display answers.
    std::string whatIsMissing() override;

  private:
    struct Extensions {
        bool display = false;
        bool xinput2 = false;
        bool xtest = false;
    };
    Extensions extensions() const;

    std::string display_;
};

}  // namespace plumo

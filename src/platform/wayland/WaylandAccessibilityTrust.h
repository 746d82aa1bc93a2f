#pragma once

#include "platform/AccessibilityTrust.h"

#include <functional>
#include <string>

namespace plumo {

// Accessibility trust on a Wayland session. The compositor lets no client watch
// the keys of other clients, so Plumo reads the keyboards' kernel devices, and it
// types the paste through the virtual-keyboard protocol or /dev/uinput. Trusted
// when both work: a keyboard device can be opened for reading, and a way to type
// exists. Each check is asked afresh at every call, so a rule installed while
// Plumo runs counts at the next look.
//
// The two checks are given by whoever builds the trust: the key monitor's side
// gives `canReadKeyboard`, the paste's side `canType`. A missing `canType` means
// no way to type is available.
class WaylandAccessibilityTrust final : public AccessibilityTrust {
  public:
    using Check = std::function<bool()>;

    // What is missing: keyboard read access, a way to type, or both.
    struct Missing {
        bool keyboard = false;
        bool typing = false;
        bool any() const { return keyboard || typing; }
    };

    explicit WaylandAccessibilityTrust(Check canReadKeyboard, Check canType = {});

    bool isTrusted() override;
    // The panel's text for what `missing()` finds; empty when nothing is missing.
    std::string whatIsMissing() override;
    bool canHearKeys() override { return !missing().keyboard; }
    bool canTypePaste() override { return !missing().typing; }

    Missing missing() const;
    static std::string explanation(Missing missing);

  private:
    Check canReadKeyboard_;
    Check canType_;
};

}  // namespace plumo

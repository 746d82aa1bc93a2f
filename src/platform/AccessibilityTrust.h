#pragma once

namespace plumo {

// Whether Plumo may watch keys in other applications and type into them. On
// X11: the session offers XInput2 and XTEST. There is no system prompt.
class AccessibilityTrust {
  public:
    virtual ~AccessibilityTrust() = default;
    virtual bool isTrusted() = 0;
};

}  // namespace plumo

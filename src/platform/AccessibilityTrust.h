#pragma once

#include <string>

namespace plumo {

// The heading over `AccessibilityTrust::whatIsMissing()` where the prompt and the
// Transcribe tab show that text instead of the general one.
inline constexpr const char* keyboardAccessTitle = "Keyboard Access Required";

// Whether Plumo may watch keys in other applications and type into them. On
// X11: the session offers XInput2 and XTEST. On Wayland: a keyboard device can be
// read and there is a way to type (see WaylandAccessibilityTrust). There is no
// system prompt.
class AccessibilityTrust {
  public:
    virtual ~AccessibilityTrust() = default;
    virtual bool isTrusted() = 0;

    // What is missing and the one step that grants it, for the Accessibility
    // panel, when the platform can say more than the panel's general text; empty
    // when nothing is missing or there is nothing more to say (X11).
    virtual std::string whatIsMissing() { return {}; }

    // The two halves of the trust where the platform tells them apart (Wayland):
    // the push-to-talk key's presses reach Plumo; a paste can be typed. Where it
    // does not, both follow isTrusted() as far as the views are concerned.
    virtual bool canHearKeys() { return true; }
    virtual bool canTypePaste() { return true; }
};

}  // namespace plumo

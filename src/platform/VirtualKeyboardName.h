#pragma once

namespace plumo {

// The name of the kernel keyboard (uinput) through which Plumo types the paste
// shortcut. The evdev key monitor skips the device of this name, so Plumo's own
// keys can never work the push-to-talk key.
inline constexpr char kVirtualKeyboardName[] = "Plumo virtual keyboard";

}  // namespace plumo

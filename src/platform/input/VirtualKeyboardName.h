#pragma once

namespace plumo {

// The device name of the virtual keyboard through which Plumo types the paste on a
// Wayland desktop without the virtual-keyboard protocol (uinput). The evdev key
// monitor skips the keyboard of this name, so that Plumo's own paste never works
// the push-to-talk key; whatever creates that keyboard must give it this name.
inline constexpr const char* virtualKeyboardName = "Plumo virtual keyboard";

}  // namespace plumo

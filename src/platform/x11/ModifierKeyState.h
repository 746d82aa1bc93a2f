#pragma once

#include "platform/ModifierFlags.h"

#include <cstdint>
#include <map>

namespace plumo {

// Which modifier keys are held, turned into modifier flags. Keys are tracked by
// key code with the flag bits their keysym gave at the press, so that a release
// clears what its press set even if the keyboard mapping changed in between.
// Plain data; the owner's thread only.
class ModifierKeyState {
  public:
    // The kind and side bits of the modifier key with this X keysym; 0 for any other key.
    // Caps lock is deliberately none: it neither counts as a modifier nor blocks one.
    static std::uint64_t flagsForKeysym(std::uint32_t keysym);
    // Whether X counts the key as a modifier: the keys above, and the lock and level
    // keys (Caps Lock, Num Lock, ISO_Level3_Shift, Mode_switch, Hyper, ...). Any other
    // key pressed while modifiers are held makes a shortcut.
    static bool isModifierKeysym(std::uint32_t keysym);

    // Each returns true when the held modifier flags changed.
    bool press(std::uint32_t keycode, std::uint32_t keysym);
    bool release(std::uint32_t keycode);
    bool clear();

    std::uint64_t flags() const { return flags_; }

  private:
    void recompute();

    std::map<std::uint32_t, std::uint64_t> held_;  // key code -> its flag bits
    std::uint64_t flags_ = 0;
};

}  // namespace plumo

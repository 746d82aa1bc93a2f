#pragma once

#include <linux/input.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace plumo {

// The modifier keys held on every open keyboard together, from the kernel's
// input events, as the modifier flags of `modifier_flags`. Each keyboard keeps its
// own held keys, so that a key released on one keyboard never ends a key held on
// another. A key that is no modifier going down while a modifier is held (on any
// keyboard) is a shortcut being typed, and is told apart. Key repeats (value 2)
// change nothing. After SYN_DROPPED the kernel's
// queue of that keyboard overflowed: the events up to the next SYN_REPORT are
// incomplete and are ignored, and the held keys are read again from the device.
// Plain data; the owner's thread only.
class EvdevKeyState {
  public:
    using DeviceId = int;
    // The key codes held on the device now; none when it cannot be read (then the
    // device counts as holding nothing).
    using HeldKeysReader = std::function<std::optional<std::vector<std::uint16_t>>()>;

    // What one event changed.
    enum class Change { none, flags, otherKeyDown };

    // The kind and side bits of the modifier key with this evdev key code; 0 for
    // any other key (caps lock included, which neither counts nor blocks).
    static std::uint64_t flagsForKey(std::uint16_t code);
    // Whether the code is a key that makes a shortcut with the modifiers: not a
    // modifier, not Caps Lock or Num Lock, not a mouse or joystick button.
    static bool isShortcutKey(std::uint16_t code);

    // Starts tracking a device with the keys it holds already. Returns true when
    // the flags changed.
    bool addDevice(DeviceId device, const std::vector<std::uint16_t>& held, HeldKeysReader reread);
    // Forgets a device that went away; what it held counts as released.
    bool removeDevice(DeviceId device);
    // One event of the device: whether it changed the flags, or pressed another key
    // while a modifier is held.
    Change handle(DeviceId device, const input_event& event);
    bool clear();

    std::uint64_t flags() const { return flags_; }
    bool hasDevice(DeviceId device) const { return devices_.count(device) != 0; }

  private:
    struct Device {
        std::set<std::uint16_t> held;  // modifier key codes only
        bool dropping = false;
        HeldKeysReader reread;
    };

    bool recompute();
    static std::set<std::uint16_t> modifiersOf(const std::vector<std::uint16_t>& keys);

    std::map<DeviceId, Device> devices_;
    std::uint64_t flags_ = 0;
};

}  // namespace plumo

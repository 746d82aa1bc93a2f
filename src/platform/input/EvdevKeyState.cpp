/*
 * Combines the sets of modifier key codes held on each keyboard into one flags word. handle
 * updates one device's set from each key event, and addDevice, removeDevice and clear replace
 * whole sets. Every path that changes the sets ends in recompute, which ORs flagsForKey over every
 * held code and reports whether the word changed. After an overflow, a device ignores events until
 * SYN_REPORT and then rereads its keys.
 */
#include "platform/input/EvdevKeyState.h"

#include "platform/ModifierFlags.h"

#include <utility>

namespace plumo {

// Left Shift gives shift|leftShift. With right Shift also held, recompute adds rightShift, and
// releasing one key keeps shift set from the other.
std::uint64_t EvdevKeyState::flagsForKey(std::uint16_t code) {
    using namespace modifier_flags;
    // Physical keys: the kernel knows no layout, so a layout that moves Ctrl elsewhere
    // is not followed here.
    switch (code) {
        case KEY_LEFTSHIFT:
            return shift | leftShift;
        case KEY_RIGHTSHIFT:
            return shift | rightShift;
        case KEY_LEFTCTRL:
            return control | leftControl;
        case KEY_RIGHTCTRL:
            return control | rightControl;
        case KEY_LEFTALT:
            return alt | leftAlt;
        case KEY_RIGHTALT:
            return alt | rightAlt;
        case KEY_LEFTMETA:
            return super | leftSuper;
        case KEY_RIGHTMETA:
            return super | rightSuper;
        // Only keyboards whose Fn key reaches the system at all (most handle it in firmware).
        case KEY_FN:
            return fnKey;
        default:
            return 0;
    }
}

bool EvdevKeyState::isShortcutKey(std::uint16_t code) {
    // Caps Lock and Num Lock are neither modifiers nor shortcut keys.
    if (flagsForKey(code) != 0 || code == KEY_CAPSLOCK || code == KEY_NUMLOCK)
        return false;
    // Buttons share the key codes' space: mouse, joystick and gamepad, the D-pad, the trigger-happy range.
    const bool button = (code >= BTN_MISC && code < KEY_OK) ||
                        (code >= BTN_DPAD_UP && code <= BTN_DPAD_RIGHT) || code >= BTN_TRIGGER_HAPPY;
    // Codes from BTN_MISC up to KEY_OK, the four D-pad buttons and everything from
    // BTN_TRIGGER_HAPPY up count as buttons; every other non-modifier code is a shortcut key.
    return !button;
}

std::set<std::uint16_t> EvdevKeyState::modifiersOf(const std::vector<std::uint16_t>& keys) {
    std::set<std::uint16_t> modifiers;
    for (std::uint16_t code : keys) {
        if (flagsForKey(code) != 0)
            modifiers.insert(code);
    }
    return modifiers;
}

bool EvdevKeyState::addDevice(DeviceId device, const std::vector<std::uint16_t>& held,
                              HeldKeysReader reread) {
    // Adding an id that is already tracked replaces its held keys and clears its dropping mark.
    devices_[device] = Device{modifiersOf(held), false, std::move(reread)};
    return recompute();
}

bool EvdevKeyState::removeDevice(DeviceId device) {
    // An unknown device returns false without recomputing.
    if (devices_.erase(device) == 0)
        return false;
    return recompute();
}

EvdevKeyState::Change EvdevKeyState::handle(DeviceId device, const input_event& event) {
    auto found = devices_.find(device);
    if (found == devices_.end())
        return Change::none;
    Device& d = found->second;
    if (event.type == EV_SYN) {
        if (event.code == SYN_DROPPED) {
            d.dropping = true;
            return Change::none;
        }
        if (event.code == SYN_REPORT && d.dropping) {
            d.dropping = false;
            // A missing reader or a failed reread leaves the device holding nothing.
            auto keys = d.reread ? d.reread() : std::nullopt;
            d.held = keys ? modifiersOf(*keys) : std::set<std::uint16_t>{};
            return recompute() ? Change::flags : Change::none;
        }
        return Change::none;
    }
    if (d.dropping || event.type != EV_KEY)
        return Change::none;
    if (flagsForKey(event.code) == 0) {
        // A shortcut needs a press (value 1), a modifier already held on any keyboard, and a
        // shortcut key; it never changes flags_.
        const bool shortcut = event.value == 1 && flags_ != 0 && isShortcutKey(event.code);
        return shortcut ? Change::otherKeyDown : Change::none;
    }
    if (event.value == 1) {
        d.held.insert(event.code);
    } else if (event.value == 0) {
        // Releasing a key that is not held does nothing, and the flags stay the same.
        d.held.erase(event.code);
    } else {
        return Change::none;  // repeat
    }
    return recompute() ? Change::flags : Change::none;
}

// Returns true only when some modifier was held.
bool EvdevKeyState::clear() {
    devices_.clear();
    return recompute();
}

bool EvdevKeyState::recompute() {
    std::uint64_t flags = 0;
    for (const auto& [id, device] : devices_) {
        for (std::uint16_t code : device.held) flags |= flagsForKey(code);
    }
    // The exchange stores the new word and returns the old one, so the result is true only when
    // they differ.
    return std::exchange(flags_, flags) != flags;
}

}  // namespace plumo

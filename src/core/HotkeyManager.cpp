/*
 * Turns modifier-flag events from a global and a local monitor into push-to-talk callbacks. Both
 * monitors get a handler from makeHandler that reaches handleFlagsChanged only through a lifetime
 * watch, so events arriving after the manager is gone do nothing. isHeld and inShortcut_ carry
 * state from one event to the next: a lone press sets isHeld and calls onKeyDown, another key
 * during the hold sets inShortcut_ and calls onDiscard, and the release clears both, calling
 * onKeyUp only when no shortcut happened.
 */
#include "core/HotkeyManager.h"

#include <utility>

namespace plumo {

HotkeyManager::HotkeyManager(KeyFlagsMonitor& monitors) : monitors_(monitors) {}

HotkeyManager::~HotkeyManager() {
    stopMonitoring();
}

void HotkeyManager::startMonitoring() {
    // Removing first keeps a repeated call from installing duplicate monitors, and it starts the
    // new monitors from a released key.
    stopMonitoring();
    globalFlagsMonitor_ = monitors_.addGlobalMonitor(makeHandler());
    localFlagsMonitor_ = monitors_.addLocalMonitor(makeHandler());
}

void HotkeyManager::stopMonitoring() {
    if (auto token = std::exchange(globalFlagsMonitor_, std::nullopt))
        monitors_.removeMonitor(*token);
    if (auto token = std::exchange(localFlagsMonitor_, std::nullopt))
        monitors_.removeMonitor(*token);
    isHeld = false;
    inShortcut_ = false;
}

KeyFlagsMonitor::Handler HotkeyManager::makeHandler() {
    return [watch = lifetime_.watch()](const FlagsChangedEvent& event) {
        if (HotkeyManager* manager = watch.get())
            manager->handleFlagsChanged(event);
    };
}

bool HotkeyManager::isModifierDown(const FlagsChangedEvent& event) const {
    return (event.modifierFlags & pressMask(modifier)) != 0;
}

void HotkeyManager::handleFlagsChanged(const FlagsChangedEvent& event) {
    if (event.otherKeyDown) {
        // The key is held for a shortcut, not for dictation; the first such key is enough.
        if (isHeld && !inShortcut_) {
            inShortcut_ = true;
            if (onDiscard)
                onDiscard();
        }
        return;
    }
    bool down = isModifierDown(event);
    if (down && !isHeld) {
        // A press made while another kind of modifier is down waits until that one is up.
        if ((event.modifierFlags & conflictingModifiers(modifier)) != 0)
            return;
        isHeld = true;
        inShortcut_ = false;
        if (onKeyDown)
            onKeyDown();
    } else if (!down && isHeld) {
        isHeld = false;
        // Clears the shortcut mark for the next hold and swallows this release, since onDiscard
        // already ended it.
        if (std::exchange(inShortcut_, false))
            return;
        if (onKeyUp)
            onKeyUp();
    }
}

}  // namespace plumo

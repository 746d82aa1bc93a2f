#pragma once

#include "core/HotkeyModifier.h"
#include "platform/KeyFlagsMonitor.h"
#include "platform/Lifetime.h"

#include <functional>
#include <memory>
#include <optional>

namespace plumo {

// Push to talk: turns the modifier-flag changes of the whole system and of the
// application into one onKeyDown when the chosen key goes down on its own and one
// onKeyUp when it is released. A key that is no modifier, pressed while the chosen
// key is held, makes the hold part of a shortcut (Right Ctrl+C): onDiscard instead
// of onKeyUp, once, and the release that ends the hold calls nothing. Knows
// nothing of recording. Main thread only.
class HotkeyManager {
  public:
    explicit HotkeyManager(KeyFlagsMonitor& monitors);
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    // Written directly by the owner.
    std::function<void()> onKeyDown;
    std::function<void()> onKeyUp;
    std::function<void()> onDiscard;
    HotkeyModifier modifier = defaultHotkeyModifier;
    bool isHeld = false;

    // (Re)installs both monitors.
    void startMonitoring();
    // Removes both monitors and forgets a held key without calling onKeyUp.
    void stopMonitoring();
    // The press and release step that both monitors run; also the shortcut step.
    void handleFlagsChanged(const FlagsChangedEvent& event);
    bool isModifierDown(const FlagsChangedEvent& event) const;

    std::optional<KeyMonitorToken> globalFlagsMonitor() const { return globalFlagsMonitor_; }
    std::optional<KeyMonitorToken> localFlagsMonitor() const { return localFlagsMonitor_; }

  private:
    KeyFlagsMonitor::Handler makeHandler();

    KeyFlagsMonitor& monitors_;
    bool inShortcut_ = false;  // the current hold turned out to be part of a shortcut
    std::optional<KeyMonitorToken> globalFlagsMonitor_;
    std::optional<KeyMonitorToken> localFlagsMonitor_;
    // The monitors reach the manager only through a watch of this, so that an
    // event arriving after the manager is gone does nothing.
    Lifetime<HotkeyManager> lifetime_{this};
};

}  // namespace plumo

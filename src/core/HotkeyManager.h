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
// onKeyUp when it is released. Knows nothing of recording. Main thread only.
class HotkeyManager {
  public:
    explicit HotkeyManager(KeyFlagsMonitor& monitors);
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    // Written directly by the owner.
    std::function<void()> onKeyDown;
    std::function<void()> onKeyUp;
    HotkeyModifier modifier = HotkeyModifier::fn;
    bool isHeld = false;

    // (Re)installs both monitors.
    void startMonitoring();
    // Removes both monitors and forgets a held key without calling onKeyUp.
    void stopMonitoring();
    // The press and release step that both monitors run.
    void handleFlagsChanged(const FlagsChangedEvent& event);
    bool isModifierDown(const FlagsChangedEvent& event) const;

    std::optional<KeyMonitorToken> globalFlagsMonitor() const { return globalFlagsMonitor_; }
    std::optional<KeyMonitorToken> localFlagsMonitor() const { return localFlagsMonitor_; }

  private:
    KeyFlagsMonitor::Handler makeHandler();

    KeyFlagsMonitor& monitors_;
    std::optional<KeyMonitorToken> globalFlagsMonitor_;
    std::optional<KeyMonitorToken> localFlagsMonitor_;
    // The monitors reach the manager only through a watch of this, so that an
    // event arriving after the manager is gone does nothing.
    Lifetime<HotkeyManager> lifetime_{this};
};

}  // namespace plumo

#pragma once

#include "platform/ModifierFlags.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace plumo {

// A change of the held modifier keys: the 64-bit modifier flags after the change,
// with the device-independent kind bits and the left/right bits of
// `modifier_flags`.
struct FlagsChangedEvent {
    std::uint64_t modifierFlags = 0;
};

// Identifies one installed monitor.
enum class KeyMonitorToken : std::uint64_t {};

// Watches modifier-key changes. A global monitor sees the changes sent to other
// applications, a local monitor those sent to this application; the local one
// passes every event on to the application unchanged. Handlers run on the main
// thread, one event at a time. Main thread only.
class KeyFlagsMonitor {
public:
    using Handler = std::function<void(const FlagsChangedEvent&)>;

    virtual ~KeyFlagsMonitor() = default;

    // None when the platform refuses the monitor; it then delivers nothing.
    virtual std::optional<KeyMonitorToken> addGlobalMonitor(Handler handler) = 0;
    virtual std::optional<KeyMonitorToken> addLocalMonitor(Handler handler) = 0;
    // Removes the monitor; its handler is not called again. Unknown tokens are ignored.
    virtual void removeMonitor(KeyMonitorToken token) = 0;
};

}  // namespace plumo

#pragma once

#include "platform/ModifierFlags.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace plumo {

// A change of the held modifier keys: the 64-bit modifier flags after the change,
// with the device-independent kind bits and the left/right bits of
// `modifier_flags`. With `otherKeyDown` the event is no change of the modifiers
// but a key that is no modifier (a letter, Tab, F5, ...) going down while the
// modifiers in `modifierFlags` are held: a shortcut being typed. It comes only
// while some modifier is held, and not for key repeats.
struct FlagsChangedEvent {
    std::uint64_t modifierFlags = 0;
    bool otherKeyDown = false;
};

// Identifies one installed monitor.
enum class KeyMonitorToken : std::uint64_t {};

// Watches modifier-key changes, and keys pressed while modifiers are held. A
// global monitor sees the changes sent to other applications, a local monitor
// those sent to this application; the local one passes every event on to the
// application unchanged. Handlers run on the main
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

  protected:
    using Handlers = std::map<KeyMonitorToken, Handler>;

    // Calls each handler with the new flags (or, with `otherKeyDown`, the flags held
    // while another key went down). A handler may remove itself or another monitor
    // meanwhile: the tokens are taken first, and a removed one is skipped.
    static void deliverTo(const Handlers& handlers, std::uint64_t flags, bool otherKeyDown = false) {
        std::vector<KeyMonitorToken> tokens;
        for (const auto& [token, handler] : handlers) tokens.push_back(token);
        const FlagsChangedEvent event{flags, otherKeyDown};
        for (KeyMonitorToken token : tokens) {
            auto found = handlers.find(token);
            if (found == handlers.end())
                continue;
            Handler handler = found->second;  // the handler may remove itself
            handler(event);
        }
    }
};

}  // namespace plumo

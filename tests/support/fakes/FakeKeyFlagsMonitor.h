#pragma once

#include "platform/KeyFlagsMonitor.h"

#include <map>
#include <string>
#include <vector>

namespace plumo {

// Key monitors for unit tests: the test sends flags-changed events (and keys
// pressed with modifiers held) through the installed global or local handlers,
// and can make the platform refuse either.
class FakeKeyFlagsMonitor final : public KeyFlagsMonitor {
  public:
    bool refuseGlobal = false;
    bool refuseLocal = false;
    std::vector<std::string> log;  // "global:<token>", "local:<token>", "remove:<token>"
    // Every handler ever installed, removed ones included, to probe late events.
    std::vector<Handler> everInstalled;

    std::optional<KeyMonitorToken> addGlobalMonitor(Handler handler) override {
        return add(global_, refuseGlobal, "global:", std::move(handler));
    }
    std::optional<KeyMonitorToken> addLocalMonitor(Handler handler) override {
        return add(local_, refuseLocal, "local:", std::move(handler));
    }
    void removeMonitor(KeyMonitorToken token) override {
        log.push_back("remove:" + std::to_string(static_cast<std::uint64_t>(token)));
        global_.erase(token);
        local_.erase(token);
    }

    void sendGlobal(std::uint64_t flags) { send(global_, {flags}); }
    void sendLocal(std::uint64_t flags) { send(local_, {flags}); }
    // A key that is no modifier pressed while `flags` are held.
    void sendGlobalOtherKey(std::uint64_t flags) { send(global_, {flags, true}); }
    void sendLocalOtherKey(std::uint64_t flags) { send(local_, {flags, true}); }
    std::size_t installedCount() const { return global_.size() + local_.size(); }

  private:
    using Handlers = std::map<KeyMonitorToken, Handler>;

    std::optional<KeyMonitorToken> add(Handlers& handlers, bool refuse, const char* kind, Handler handler) {
        if (refuse)
            return std::nullopt;
        KeyMonitorToken token{++lastToken_};
        everInstalled.push_back(handler);
        handlers.emplace(token, std::move(handler));
        log.push_back(kind + std::to_string(lastToken_));
        return token;
    }
    static void send(const Handlers& handlers, FlagsChangedEvent event) {
        auto snapshot = handlers;
        for (auto& [token, handler] : snapshot) handler(event);
    }

    Handlers global_;
    Handlers local_;
    std::uint64_t lastToken_ = 0;
};

}  // namespace plumo

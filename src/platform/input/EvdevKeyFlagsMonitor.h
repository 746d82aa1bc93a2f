#pragma once

#include "platform/KeyFlagsMonitor.h"
#include "platform/input/EvdevKeyState.h"
#include "platform/input/KeyboardDevices.h"

#include <QObject>

#include <map>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace plumo {

// Modifier-key monitors for a Wayland session, where no client may watch the keys
// of another: the global monitor reads the kernel input devices of every keyboard
// (read-only, never grabbed), all keyboards together, picks up keyboards plugged in
// later and counts an unplugged keyboard's keys as released. A key that is no
// modifier, pressed while a modifier is held, is reported as a shortcut key.
// Plumo's own virtual keyboard is skipped, so its paste never works the key. Each
// device is watched from the Qt event loop; nothing runs while no key is touched.
//
// When no keyboard can be read, the global monitor is refused, with one log line.
// The local monitor is installed but delivers nothing: the keyboards already carry
// the keys typed into Plumo's own windows, which must not reach the owner twice.
// Main thread only.
class EvdevKeyFlagsMonitor final : public QObject, public KeyFlagsMonitor {
  public:
    explicit EvdevKeyFlagsMonitor(KeyboardDevices& devices);
    ~EvdevKeyFlagsMonitor() override;

    std::optional<KeyMonitorToken> addGlobalMonitor(Handler handler) override;
    std::optional<KeyMonitorToken> addLocalMonitor(Handler handler) override;
    void removeMonitor(KeyMonitorToken token) override;

    // While Plumo's session is not the active one, no keyboard is open: every
    // descriptor is closed, what was held counts as released, and keyboards are
    // opened again once it is active (when a global monitor is installed).
    void setSessionActive(bool active);

    // True while keyboards are being read.
    bool active() const { return active_; }
    // The nodes of the keyboards being read.
    std::vector<std::string> openNodes() const;
    std::uint64_t flags() const { return state_.flags(); }

  private:
    struct Open {
        std::string node;
        int fd = -1;
        QSocketNotifier* notifier = nullptr;
        std::vector<unsigned char> partial;  // the start of an event not yet read whole
    };

    bool start();
    void stop();
    // Opens and starts reading one keyboard; false when it is skipped.
    bool openKeyboard(const KeyboardDevice& device);
    void closeKeyboard(EvdevKeyState::DeviceId id, const char* why);
    void deviceRemoved(const std::string& node);
    void readEvents(EvdevKeyState::DeviceId id);
    void deliver();

    KeyboardDevices& devices_;
    bool active_ = false;
    bool sessionActive_ = true;
    std::uint64_t lastToken_ = 0;
    Handlers globalHandlers_;
    Handlers localHandlers_;
    EvdevKeyState state_;
    EvdevKeyState::DeviceId lastId_ = 0;
    std::map<EvdevKeyState::DeviceId, Open> open_;
};

}  // namespace plumo

/*
 * Reads modifier keys from every keyboard device it can open and reports the combined flags to the
 * global handlers. start opens each keyboard through KeyboardDevices, gives it a QSocketNotifier,
 * registers it with EvdevKeyState, and then watches for keyboards being plugged in or removed.
 * readEvents feeds each whole input_event into that state and delivers each flag change or
 * shortcut key. When a keyboard closes or the session stops, its held keys are dropped and the
 * resulting flags are delivered. Local handlers are stored but never called.
 */
#include "platform/input/EvdevKeyFlagsMonitor.h"

#include "platform/Log.h"
#include "platform/input/VirtualKeyboardName.h"

#include <QSocketNotifier>

#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace plumo {

namespace {

// Devices carrying the virtual keyboard's name are skipped both when probing and when opening, so
// keys Plumo sends itself never count as held.
bool isOurOwn(const KeyboardDevice& device) {
    return device.name == virtualKeyboardName;
}

// For example, a device named "AT kbd" at /dev/input/event3 reads `keyboard "AT kbd"
// (/dev/input/event3)`, and an unnamed one reads `keyboard (/dev/input/event3)`.
std::string describe(const KeyboardDevice& device) {
    return (device.name.empty() ? std::string("keyboard") : "keyboard \"" + device.name + "\"") + " (" +
           device.node + ")";
}

}  // namespace

// Probes whether at least one foreign keyboard opens. It stops at the first success and closes
// that descriptor at once, so nothing stays open.
bool anyKeyboardReadable(KeyboardDevices& devices) {
    for (const KeyboardDevice& device : devices.keyboards()) {
        if (isOurOwn(device))
            continue;
        auto opened = devices.open(device);
        if (opened) {
            ::close(opened.value().fd);
            return true;
        }
    }
    return false;
}

EvdevKeyFlagsMonitor::EvdevKeyFlagsMonitor(KeyboardDevices& devices) : devices_(devices) {}

EvdevKeyFlagsMonitor::~EvdevKeyFlagsMonitor() {
    globalHandlers_.clear();
    localHandlers_.clear();
    stop();
}

std::optional<KeyMonitorToken> EvdevKeyFlagsMonitor::addGlobalMonitor(Handler handler) {
    // In an inactive session the keyboards open once it is active again.
    if (sessionActive_ && !active_ && !start())
        return std::nullopt;
    // Global and local tokens come from one counter, so removeMonitor can erase a token from both
    // maps without knowing its kind.
    KeyMonitorToken token{++lastToken_};
    globalHandlers_.emplace(token, std::move(handler));
    return token;
}

std::optional<KeyMonitorToken> EvdevKeyFlagsMonitor::addLocalMonitor(Handler handler) {
    KeyMonitorToken token{++lastToken_};
    localHandlers_.emplace(token, std::move(handler));
    return token;
}

// This also runs when a local token is removed; with nothing open, stop only clears the state.
void EvdevKeyFlagsMonitor::removeMonitor(KeyMonitorToken token) {
    globalHandlers_.erase(token);
    localHandlers_.erase(token);
    if (globalHandlers_.empty())
        stop();
}

// Setting the same value again does nothing.
void EvdevKeyFlagsMonitor::setSessionActive(bool active) {
    if (active == sessionActive_)
        return;
    sessionActive_ = active;
    if (!active) {
        // The flags are sampled before stop empties the state, so handlers hear of the release
        // only when something was actually held.
        const bool held = state_.flags() != 0;
        stop();
        // A recording held by the key ends with the session.
        if (held)
            deliver();
    } else if (!globalHandlers_.empty() && !active_) {
        // The result is ignored: if no keyboard opens, the global monitor stays installed but
        // nothing is read.
        start();
    }
}

std::vector<std::string> EvdevKeyFlagsMonitor::openNodes() const {
    std::vector<std::string> nodes;
    for (const auto& [id, open] : open_) nodes.push_back(open.node);
    return nodes;
}

bool EvdevKeyFlagsMonitor::start() {
    for (const KeyboardDevice& device : devices_.keyboards()) openKeyboard(device);
    // When nothing opens, active_ stays false and watching never starts, so a later stop skips
    // stopWatching.
    if (open_.empty()) {
        systemLog(
            "[Plumo] No keyboard can be read, so push to talk is off; the record button still works. "
            "Plumo's input rule gives the user at the machine read access (see the README).");
        state_.clear();
        return false;
    }
    active_ = true;
    const bool watching = devices_.watch({
        [this](const KeyboardDevice& device) {
            // A node that is already open is ignored, so the same keyboard is never read twice.
            for (const auto& [id, open] : open_) {
                if (open.node == device.node)
                    return;
            }
            // A keyboard plugged in with a key already down changes what is held.
            const std::uint64_t before = state_.flags();
            if (openKeyboard(device) && state_.flags() != before)
                deliver();
        },
        [this](const std::string& node) { deviceRemoved(node); },
    });
    // The keyboards already open keep working; only keyboards plugged in later are missed.
    if (!watching)
        systemLog(
            "[Plumo] Keyboards plugged in from now on will not be seen: udev's device events are not "
            "available.");
    return true;
}

void EvdevKeyFlagsMonitor::stop() {
    if (active_)
        devices_.stopWatching();
    active_ = false;
    // Each notifier is disabled before its descriptor closes and is deleted later by the event
    // loop, because stop can run inside a handler called from that notifier's own readEvents.
    for (auto& [id, open] : open_) {
        open.notifier->setEnabled(false);
        open.notifier->deleteLater();
        ::close(open.fd);
    }
    open_.clear();
    // The state is cleared without delivering anything; callers such as setSessionActive decide
    // whether to report the release.
    state_.clear();
}

bool EvdevKeyFlagsMonitor::openKeyboard(const KeyboardDevice& device) {
    if (isOurOwn(device))
        return false;
    auto opened = devices_.open(device);
    if (!opened) {
        systemLog("[Plumo] Skipped " + describe(device) + ": " + opened.error().description);
        return false;
    }
    const int fd = opened.value().fd;
    // Ids are never reused, so a late notifier signal for a closed keyboard finds no entry in
    // open_ and readEvents returns.
    const EvdevKeyState::DeviceId id = ++lastId_;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this, id] { readEvents(id); });
    open_.emplace(id, Open{device.node, fd, notifier, {}});
    // Keys already held when the keyboard is opened count as held.
    const auto held = devices_.heldKeys(fd);
    state_.addDevice(id, held.value_or(std::vector<std::uint16_t>{}),
                     [this, fd] { return devices_.heldKeys(fd); });
    return true;
}

void EvdevKeyFlagsMonitor::closeKeyboard(EvdevKeyState::DeviceId id, const char* why) {
    auto found = open_.find(id);
    // An unknown id is ignored, so closing the same keyboard twice does nothing.
    if (found == open_.end())
        return;
    Open& open = found->second;
    systemLog("[Plumo] Stopped reading the keyboard " + open.node + ": " + why + ".");
    // Unregister now; the notifier may be in the middle of its own signal.
    open.notifier->setEnabled(false);
    open.notifier->deleteLater();
    ::close(open.fd);
    open_.erase(found);
    // What it held counts as released, so that no recording outlives the keyboard.
    if (state_.removeDevice(id))
        deliver();
}

// Only the first open keyboard with a matching node is closed.
void EvdevKeyFlagsMonitor::deviceRemoved(const std::string& node) {
    for (const auto& [id, open] : open_) {
        if (open.node == node) {
            closeKeyboard(id, "it was unplugged");
            return;
        }
    }
}

// Each wake-up makes at most 64 reads of up to 64 events each.
void EvdevKeyFlagsMonitor::readEvents(EvdevKeyState::DeviceId id) {
    constexpr std::size_t eventSize = sizeof(input_event);
    constexpr std::size_t batch = 64;
    // A stream that never runs dry must not keep the event loop from everything else:
    // after this many reads the notifier, which stays readable, calls again.
    constexpr int readsPerWakeUp = 64;
    unsigned char buffer[eventSize * batch];
    for (int reads = 0; reads < readsPerWakeUp; ++reads) {
        auto found = open_.find(id);
        if (found == open_.end())
            return;
        Open& open = found->second;
        // The kernel hands out whole events only; a pipe may cut one in two.
        const std::size_t kept = open.partial.size();
        if (kept > 0)
            std::memcpy(buffer, open.partial.data(), kept);
        const ssize_t count = ::read(open.fd, buffer + kept, sizeof(buffer) - kept);
        // EINTR retries, and the retry counts toward the limit. EAGAIN ends this wake-up. ENODEV
        // is reported as an unplug, and any other error closes the keyboard with its message.
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            closeKeyboard(id, errno == ENODEV ? "it was unplugged" : std::strerror(errno));
            return;
        }
        // End of file is treated as the keyboard going away.
        if (count == 0) {
            closeKeyboard(id, "it was unplugged");
            return;
        }
        const std::size_t total = kept + static_cast<std::size_t>(count);
        const std::size_t whole = total / eventSize;
        // The tail is saved before any handler runs, so the next read starts from the correct
        // byte.
        open.partial.assign(buffer + whole * eventSize, buffer + total);
        for (std::size_t i = 0; i < whole; ++i) {
            input_event event;
            std::memcpy(&event, buffer + i * eventSize, eventSize);
            const EvdevKeyState::Change change = state_.handle(id, event);
            if (change != EvdevKeyState::Change::none) {
                // The third argument is true only for a shortcut key; for a plain flag change it
                // is false.
                deliverTo(globalHandlers_, state_.flags(), change == EvdevKeyState::Change::otherKeyDown);
                // A handler may have removed the monitor, and with it this keyboard.
                if (!open_.count(id))
                    return;
            }
        }
    }
}

// Sends the current flags to global handlers only, without marking a shortcut key.
void EvdevKeyFlagsMonitor::deliver() {
    deliverTo(globalHandlers_, state_.flags());
}

}  // namespace plumo

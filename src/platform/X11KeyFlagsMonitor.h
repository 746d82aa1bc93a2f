#pragma once

#include "platform/KeyFlagsMonitor.h"
#include "platform/ModifierKeyState.h"

#include <QObject>

#include <cstdint>
#include <map>

class QSocketNotifier;
struct _XDisplay;

namespace plumo {

// Modifier-key monitors for an X11 session (or XWayland).
//
// The global monitor reads XInput2 raw key events from the root window over a
// display connection of its own, watched from the Qt event loop. Raw events reach
// us whichever window has the focus, so they also carry this application's own
// key events. Without an X display or without XInput2 2.0 the global monitor is
// refused.
//
// The local monitor filters the application's own Qt key events. While the raw
// events flow they already report those keys, so the local monitor then stays
// quiet: every change is delivered once, through one stream, in order.
//
// Both turn the held modifier keys into the modifier flags of `modifier_flags`,
// reading each key at its base level so that Shift does not turn Alt into Meta.
// Main thread only.
class X11KeyFlagsMonitor final : public QObject, public KeyFlagsMonitor {
public:
    X11KeyFlagsMonitor();
    ~X11KeyFlagsMonitor() override;

    std::optional<KeyMonitorToken> addGlobalMonitor(Handler handler) override;
    std::optional<KeyMonitorToken> addLocalMonitor(Handler handler) override;
    void removeMonitor(KeyMonitorToken token) override;

    // True while raw key events are being read.
    bool rawKeyEventsActive() const { return notifier_ != nullptr; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using Handlers = std::map<KeyMonitorToken, Handler>;

    KeyMonitorToken nextToken() { return KeyMonitorToken{++lastToken_}; }
    bool openDisplay();
    void closeDisplayIfUnused();
    bool startRawKeyEvents();
    void stopRawKeyEvents();
    void readRawKeyEvents();
    std::uint32_t baseKeysym(std::uint32_t keycode) const;
    void handleApplicationKey(QEvent* event);
    // Calls each handler that is still installed when its turn comes.
    static void deliver(const Handlers& handlers, std::uint64_t flags);

    _XDisplay* display_ = nullptr;
    int xinputOpcode_ = 0;
    QSocketNotifier* notifier_ = nullptr;
    bool filterInstalled_ = false;
    QMetaObject::Connection focusConnection_;
    std::uint64_t lastToken_ = 0;
    Handlers globalHandlers_;
    Handlers localHandlers_;
    ModifierKeyState systemKeys_;       // from raw events
    ModifierKeyState applicationKeys_;  // from the application's own key events
};

}  // namespace plumo

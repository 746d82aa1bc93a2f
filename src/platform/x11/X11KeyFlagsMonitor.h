#pragma once

#include "platform/KeyFlagsMonitor.h"
#include "platform/x11/ModifierKeyState.h"

#include <QObject>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>

class QSocketNotifier;
struct _XDisplay;

namespace plumo {

class TypedKeyLog;

// Modifier-key monitors for an X11 session (or XWayland).
//
// The global monitor reads XInput2 raw key events from the root window over a
// display connection of its own, watched from the Qt event loop. It announces
// XInput 2.2, since the server sends raw events to clients of 2.0 only while no
// one grabs the keyboard (an open popup menu of any program, ours included).
// Raw events reach us whichever window has the focus, so they also carry this
// application's own key events. Events from an XTEST device that this process
// typed itself (noted in the `TypedKeyLog`) are not the user's and are ignored.
// Without an X display or without XInput2 the global monitor is refused.
//
// The local monitor filters the application's own Qt key events. For each
// modifier key event it first reads every raw event the server sent before it:
// when one of them is the same event (key, direction, server time) it stays quiet,
// so that every change is delivered once, in order; when none is (an older server
// under a grab), it applies and delivers the change itself.
//
// Both turn the held modifier keys into the modifier flags of `modifier_flags`,
// reading each key at its base level so that Shift does not turn Alt into Meta,
// and report a key that is no modifier going down while modifiers are held (a
// shortcut), once per press: a key already down is repeating. Main thread only.
class X11KeyFlagsMonitor final : public QObject, public KeyFlagsMonitor {
  public:
    // `typedKeys`: the key events this process types itself; none to ignore when null.
    explicit X11KeyFlagsMonitor(std::shared_ptr<TypedKeyLog> typedKeys = nullptr);
    ~X11KeyFlagsMonitor() override;

    std::optional<KeyMonitorToken> addGlobalMonitor(Handler handler) override;
    std::optional<KeyMonitorToken> addLocalMonitor(Handler handler) override;
    void removeMonitor(KeyMonitorToken token) override;

    // True while raw key events are being read.
    bool rawKeyEventsActive() const { return notifier_ != nullptr; }
    // The XInput version the server agreed to for the raw events; 0.0 when none.
    std::pair<int, int> xinputVersion() const { return {xinputMajor_, xinputMinor_}; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    KeyMonitorToken nextToken() { return KeyMonitorToken{++lastToken_}; }
    bool openDisplay();
    void closeDisplayIfUnused();
    bool startRawKeyEvents();
    void stopRawKeyEvents();
    void readRawKeyEvents();
    bool isXTestDevice(int deviceId);
    std::uint32_t baseKeysym(std::uint32_t keycode) const;
    void handleApplicationKey(QEvent* event);
    // Calls each handler that is still installed when its turn comes.

    std::shared_ptr<TypedKeyLog> typedKeys_;
    _XDisplay* display_ = nullptr;
    int xinputOpcode_ = 0;
    int xinputMajor_ = 0;
    int xinputMinor_ = 0;
    std::map<int, bool> xtestDevices_;  // device id -> is an XTEST device; emptied when devices change
    QSocketNotifier* notifier_ = nullptr;
    bool filterInstalled_ = false;
    QMetaObject::Connection focusConnection_;
    std::uint64_t lastToken_ = 0;
    Handlers globalHandlers_;
    Handlers localHandlers_;
    ModifierKeyState systemKeys_;  // from raw events, and what they missed of ours
    // Modifier key events the raw stream brought, by server time, until the
    // application's own key event for the same press or release comes; most never
    // come (keys sent to other programs), so only the latest few are kept.
    struct RawSeen {
        std::uint32_t keycode;
        bool down;
        std::uint32_t time;
    };
    static constexpr std::size_t maxRawSeen = 64;
    void noteRawSeen(RawSeen seen);
    std::deque<RawSeen> rawSeen_;
    std::set<std::uint32_t> otherKeysDown_;  // keys that are no modifier, held, from raw events
    ModifierKeyState applicationKeys_;       // from the application's own key events, without raw events
};

}  // namespace plumo

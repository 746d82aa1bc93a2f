#include "platform/x11/X11KeyFlagsMonitor.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QWindow>

#include "platform/x11/TypedKeyLog.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
// Xlib names that clash with Qt's.
#undef KeyPress
#undef KeyRelease

#include <algorithm>
#include <array>
#include <vector>

namespace plumo {
namespace {

// Xlib's default handler ends the program on any protocol error; a device that went
// away between its event and our question about it is no reason to.
int ignoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

// The keysym a Qt key event stands for when the platform gives no native one.
std::uint32_t keysymForQtKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
            return XK_Shift_L;
        case Qt::Key_Control:
            return XK_Control_L;
        case Qt::Key_Alt:
            return XK_Alt_L;
        case Qt::Key_AltGr:
            return XK_ISO_Level3_Shift;
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
            return XK_Super_L;
        case Qt::Key_Super_R:
            return XK_Super_R;
        case Qt::Key_CapsLock:
            return XK_Caps_Lock;
        case Qt::Key_NumLock:
            return XK_Num_Lock;
        default:
            return 0;
    }
}

}  // namespace

X11KeyFlagsMonitor::X11KeyFlagsMonitor(std::shared_ptr<TypedKeyLog> typedKeys)
    : typedKeys_(std::move(typedKeys)) {}

X11KeyFlagsMonitor::~X11KeyFlagsMonitor() {
    globalHandlers_.clear();
    localHandlers_.clear();
    if (filterInstalled_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
    QObject::disconnect(focusConnection_);
    stopRawKeyEvents();
    closeDisplayIfUnused();
}

std::optional<KeyMonitorToken> X11KeyFlagsMonitor::addGlobalMonitor(Handler handler) {
    if (!rawKeyEventsActive() && !startRawKeyEvents()) {
        closeDisplayIfUnused();
        return std::nullopt;
    }
    KeyMonitorToken token = nextToken();
    globalHandlers_.emplace(token, std::move(handler));
    return token;
}

std::optional<KeyMonitorToken> X11KeyFlagsMonitor::addLocalMonitor(Handler handler) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return std::nullopt;
    if (!filterInstalled_) {
        app->installEventFilter(this);
        filterInstalled_ = true;
        // Keys released while another application has the focus never reach us:
        // forget what we saw held when the focus leaves.
        if (auto* gui = qobject_cast<QGuiApplication*>(app)) {
            focusConnection_ =
                QObject::connect(gui, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
                    if (!window)
                        applicationKeys_.clear();
                });
        }
    }
    // Opened for the keyboard mapping only; the local monitor works without it.
    openDisplay();
    KeyMonitorToken token = nextToken();
    localHandlers_.emplace(token, std::move(handler));
    return token;
}

void X11KeyFlagsMonitor::removeMonitor(KeyMonitorToken token) {
    globalHandlers_.erase(token);
    localHandlers_.erase(token);
    if (globalHandlers_.empty())
        stopRawKeyEvents();
    if (localHandlers_.empty() && filterInstalled_) {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeEventFilter(this);
        QObject::disconnect(focusConnection_);
        filterInstalled_ = false;
        applicationKeys_.clear();
    }
    closeDisplayIfUnused();
}

bool X11KeyFlagsMonitor::openDisplay() {
    if (!display_)
        display_ = XOpenDisplay(nullptr);
    return display_ != nullptr;
}

void X11KeyFlagsMonitor::closeDisplayIfUnused() {
    if (display_ && globalHandlers_.empty() && localHandlers_.empty()) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
}

bool X11KeyFlagsMonitor::startRawKeyEvents() {
    if (!openDisplay())
        return false;
    int firstEvent = 0;
    int firstError = 0;
    if (!XQueryExtension(display_, "XInputExtension", &xinputOpcode_, &firstEvent, &firstError))
        return false;
    // The server answers with the highest version both sides know.
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display_, &major, &minor) != Success || major < 2)
        return false;
    xinputMajor_ = major;
    xinputMinor_ = minor;

    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease})
        bits[type / 8] |= static_cast<unsigned char>(1 << (type % 8));
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    // Device changes: which devices are XTEST devices is looked up afresh.
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> hierarchyBits{};
    hierarchyBits[XI_HierarchyChanged / 8] |= static_cast<unsigned char>(1 << (XI_HierarchyChanged % 8));
    XIEventMask hierarchyMask{XIAllDevices, static_cast<int>(hierarchyBits.size()), hierarchyBits.data()};
    XISelectEvents(display_, DefaultRootWindow(display_), &hierarchyMask, 1);
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);

    // Keys already held when we start count as held.
    std::array<char, 32> keymap{};
    XQueryKeymap(display_, keymap.data());
    systemKeys_.clear();
    for (std::uint32_t keycode = 0; keycode < keymap.size() * 8; ++keycode) {
        if (static_cast<unsigned char>(keymap[keycode / 8]) & (1u << (keycode % 8))) {
            systemKeys_.press(keycode, baseKeysym(keycode));
        }
    }
    XFlush(display_);

    notifier_ = new QSocketNotifier(ConnectionNumber(display_), QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { readRawKeyEvents(); });
    // Events that Xlib already read while we were setting up would not wake the notifier.
    QMetaObject::invokeMethod(
        this, [this] { readRawKeyEvents(); }, Qt::QueuedConnection);
    return true;
}

void X11KeyFlagsMonitor::stopRawKeyEvents() {
    if (!notifier_)
        return;
    // Unregister now; the object itself may be in the middle of its own signal.
    notifier_->setEnabled(false);
    notifier_->deleteLater();
    notifier_ = nullptr;
    if (display_) {
        XIEventMask masks[] = {{XIAllMasterDevices, 0, nullptr}, {XIAllDevices, 0, nullptr}};
        XISelectEvents(display_, DefaultRootWindow(display_), masks, 2);
        XFlush(display_);
    }
    systemKeys_.clear();
    rawSeen_.clear();
    otherKeysDown_.clear();
    xtestDevices_.clear();
    xinputMajor_ = 0;
    xinputMinor_ = 0;
}

void X11KeyFlagsMonitor::readRawKeyEvents() {
    // A handler may remove the last global monitor, which ends this loop.
    while (rawKeyEventsActive() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        bool changed = false;
        bool otherKeyDown = false;
        XGenericEventCookie& cookie = event.xcookie;
        if (cookie.type == GenericEvent && cookie.extension == xinputOpcode_ &&
            XGetEventData(display_, &cookie)) {
            if (cookie.evtype == XI_HierarchyChanged) {
                xtestDevices_.clear();
            } else if (cookie.evtype == XI_RawKeyPress || cookie.evtype == XI_RawKeyRelease) {
                const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
                auto keycode = static_cast<std::uint32_t>(raw->detail);
                const bool down = cookie.evtype == XI_RawKeyPress;
                const std::uint32_t keysym = baseKeysym(keycode);
                const auto time = static_cast<std::uint32_t>(raw->time);
                if (ModifierKeyState::flagsForKeysym(keysym) != 0)
                    noteRawSeen({keycode, down, time});
                if (typedKeys_ && !typedKeys_->empty() && isXTestDevice(raw->sourceid) &&
                    typedKeys_->takeIfTyped(keycode, down)) {
                    // Our own paste shortcut: not the user's key.
                } else if (!down) {
                    changed = systemKeys_.release(keycode);
                    otherKeysDown_.erase(keycode);
                } else if (ModifierKeyState::isModifierKeysym(keysym)) {
                    changed = systemKeys_.press(keycode, keysym);
                } else if (otherKeysDown_.insert(keycode).second && !(raw->flags & XIKeyRepeat) &&
                           systemKeys_.flags() != 0) {
                    otherKeyDown = true;
                    noteRawSeen({keycode, down, time});
                }
            }
            XFreeEventData(display_, &cookie);
        } else if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
        }
        if (changed)
            deliverTo(globalHandlers_, systemKeys_.flags());
        else if (otherKeyDown)
            deliverTo(globalHandlers_, systemKeys_.flags(), true);
    }
}

void X11KeyFlagsMonitor::noteRawSeen(RawSeen seen) {
    rawSeen_.push_back(seen);
    if (rawSeen_.size() > maxRawSeen)
        rawSeen_.pop_front();
}

bool X11KeyFlagsMonitor::isXTestDevice(int deviceId) {
    auto known = xtestDevices_.find(deviceId);
    if (known != xtestDevices_.end())
        return known->second;
    // The server marks each XTEST device with this property.
    bool xtest = false;
    Atom property = XInternAtom(display_, "XTEST Device", True);
    if (property != 0) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XSync(display_, False);
        auto previousHandler = XSetErrorHandler(ignoreXErrors);
        if (XIGetProperty(display_, deviceId, property, 0, 1, False, AnyPropertyType, &type, &format, &items,
                          &after, &data) == Success) {
            xtest = type != 0 && items > 0;
            if (data)
                XFree(data);
        }
        XSync(display_, False);
        XSetErrorHandler(previousHandler);
    }
    xtestDevices_[deviceId] = xtest;
    return xtest;
}

std::uint32_t X11KeyFlagsMonitor::baseKeysym(std::uint32_t keycode) const {
    if (!display_ || keycode > 255)
        return 0;
    return static_cast<std::uint32_t>(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, 0));
}

bool X11KeyFlagsMonitor::eventFilter(QObject* watched, QEvent* event) {
    // Each native key event reaches the window first, then the widgets: look once.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
        watched->isWindowType()) {
        handleApplicationKey(event);
    }
    return false;  // the event always goes on, unchanged
}

void X11KeyFlagsMonitor::handleApplicationKey(QEvent* event) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (key->isAutoRepeat())
        return;
    std::uint32_t scanCode = key->nativeScanCode();
    std::uint32_t keysym = scanCode != 0 ? baseKeysym(scanCode) : 0;
    if (keysym == 0)
        keysym = key->nativeVirtualKey();
    if (keysym == 0)
        keysym = keysymForQtKey(key->key());
    std::uint32_t keycode = scanCode != 0 ? scanCode : keysym;

    const bool down = event->type() == QEvent::KeyPress;
    const bool modifier = ModifierKeyState::isModifierKeysym(keysym);
    // Kept in every case, for the time without raw events.
    const bool applicationChanged =
        down ? applicationKeys_.press(keycode, keysym) : applicationKeys_.release(keycode);
    if (rawKeyEventsActive()) {
        // Modifier keys both ways; other keys when they go down, for shortcuts.
        if (ModifierKeyState::flagsForKeysym(keysym) == 0 && (modifier || !down))
            return;
        // The server sent the raw event, if any, before this one: after a round trip it
        // has been read. A raw event of the same key, direction and server time is this
        // very key event, already reported (or ignored as our own).
        XSync(display_, False);
        readRawKeyEvents();
        if (!rawKeyEventsActive())
            return;  // a handler removed the global monitor
        const auto time = static_cast<std::uint32_t>(key->timestamp());
        auto seen = std::find_if(rawSeen_.begin(), rawSeen_.end(), [&](const RawSeen& raw) {
            return raw.keycode == keycode && raw.down == down && raw.time == time;
        });
        if (seen != rawSeen_.end()) {
            rawSeen_.erase(seen);
            return;
        }
        if (!modifier) {
            if (systemKeys_.flags() != 0)
                deliverTo(localHandlers_, systemKeys_.flags(), true);
        } else if (down ? systemKeys_.press(keycode, keysym) : systemKeys_.release(keycode)) {
            deliverTo(localHandlers_, systemKeys_.flags());
        }
        return;
    }
    if (applicationChanged)
        deliverTo(localHandlers_, applicationKeys_.flags());
    else if (down && !modifier && applicationKeys_.flags() != 0)
        deliverTo(localHandlers_, applicationKeys_.flags(), true);
}

}  // namespace plumo

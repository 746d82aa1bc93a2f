/*
 * Owns a Wayland client connection of its own. It binds the globals that the overlay, paste and
 * clipboard code use, and keeps two pieces of session state: the seat keyboard's keymap text and,
 * from the foreign-toplevel protocol, each window's app id and activation. connect runs three
 * timed roundtrips so the globals, seat capabilities and keymap have arrived before it returns.
 * After that, Qt socket notifiers call readEvents for incoming events and flush when the socket
 * was full. A failed read, write or dispatch calls markLost, which disables the notifiers and runs
 * the lost handlers once; every entry point then returns at once.
 */
#include "platform/wayland/WaylandConnection.h"

#include "platform/Log.h"

#include "ext-data-control-v1-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <QSocketNotifier>

#include <wayland-client.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace plumo {

namespace {

// A keymap is some tens of kilobytes; anything far larger is not one.
constexpr std::uint32_t kMaxKeymapSize = 16u << 20;

// Returns empty on a zero or oversized size or a failed mapping; the keymap callback then keeps
// the previous text.
std::string readKeymap(int fd, std::uint32_t size) {
    if (size == 0 || size > kMaxKeymapSize)
        return {};
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return {};
    const char* text = static_cast<const char*>(map);
    // The text ends with a NUL inside `size`; never read past the mapping.
    std::string keymap(text, ::strnlen(text, size));
    ::munmap(map, size);
    return keymap;
}

}  // namespace

// The C callbacks, kept in one place with access to the connection's members.
struct WaylandConnection::Listeners {
    // Each interface is bound only from its first announcement, so a second seat is ignored.
    // Versions are capped at what this code handles, so the compositor sends no events newer than
    // the listeners know.
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<WaylandConnection*>(data);
        const std::string_view which(interface);
        if (which == wl_seat_interface.name && !self->seat_) {
            // Version 1 has the capabilities and the keyboard; nothing newer is needed.
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            wl_seat_add_listener(self->seat_, &seatListener, self);
        } else if (which == ext_data_control_manager_v1_interface.name && !self->extDataControl_) {
            self->extDataControl_ = static_cast<ext_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
        } else if (which == zwlr_data_control_manager_v1_interface.name && !self->wlrDataControl_) {
            self->wlrDataControl_ = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface,
                                 std::min(version, 2u)));  // 2: the PRIMARY selection
        } else if (which == zwp_virtual_keyboard_manager_v1_interface.name && !self->virtualKeyboards_) {
            self->virtualKeyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        } else if (which == wl_compositor_interface.name && !self->compositor_) {
            // Version 4 damages in buffer pixels; 3 has the buffer scale.
            self->compositor_ = static_cast<wl_compositor*>(
                wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
        } else if (which == wl_shm_interface.name && !self->shm_) {
            self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        } else if (which == zwlr_foreign_toplevel_manager_v1_interface.name && !self->toplevelManager_) {
            // Version 3 adds only a toplevel's parent, which is of no use here.
            self->toplevelManager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
                registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
            // The listener gets the connection itself, so new toplevels land in `toplevels_`.
            zwlr_foreign_toplevel_manager_v1_add_listener(self->toplevelManager_, &toplevelManagerListener,
                                                          self);
        } else if (which == zwlr_layer_shell_v1_interface.name && !self->layerShell_) {
            // Version 3 can destroy the shell object; nothing newer is needed.
            self->layerShell_ = static_cast<zwlr_layer_shell_v1*>(
                wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, std::min(version, 3u)));
        }
    }
    // Removals are ignored: bound objects stay until the destructor.
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}

    static void capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
        auto* self = static_cast<WaylandConnection*>(data);
        const bool hasKeyboard = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
        // A keyboard is taken when the seat gains one and dropped when it loses it; `keymap_`
        // keeps the last text either way.
        if (hasKeyboard && !self->keyboard_) {
            self->keyboard_ = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->keyboard_, &keyboardListener, self);
        } else if (!hasKeyboard && self->keyboard_) {
            wl_keyboard_destroy(self->keyboard_);
            self->keyboard_ = nullptr;
        }
    }
    static void seatName(void*, wl_seat*, const char*) {}

    // Only XKB text keymaps are kept, and an unreadable one leaves the previous text in place. The
    // fd belongs to this client once the event arrives, so it is closed in every case.
    static void keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto* self = static_cast<WaylandConnection*>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
            std::string text = readKeymap(fd, size);
            if (!text.empty())
                self->keymap_ = std::move(text);
        }
        ::close(fd);
    }
    // libwayland calls every slot of a listener, so the events that are of no use here still need
    // empty handlers.
    static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t) {}
    static void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    // Toplevels: each handle's app id and "activated" state, taken on its "done".
    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                         zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<WaylandConnection*>(data);
        // A new handle starts with no app id and inactive until its first done.
        self->toplevels_[handle] = {};
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &toplevelListener, self);
    }
    static void toplevelsFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
        auto* self = static_cast<WaylandConnection*>(data);
        // The compositor destroys the manager; the handles stay valid until closed.
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        // Nulled so the destructor does not destroy the manager a second time.
        self->toplevelManager_ = nullptr;
    }
    static void title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
    static void appId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* id) {
        auto* self = static_cast<WaylandConnection*>(data);
        // Held as pending until done, so a window never shows a new app id with an old state.
        self->toplevels_[handle].pendingAppId = id ? id : "";
    }
    static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    // Any activated entry in the array makes the window active; an array of maximized and
    // activated gives true.
    static void state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
        auto* self = static_cast<WaylandConnection*>(data);
        bool active = false;
        // An array of 32-bit state values; a trailing partial value is ignored.
        const std::size_t count = states ? states->size / sizeof(std::uint32_t) : 0;
        const auto* values = states ? static_cast<const std::uint32_t*>(states->data) : nullptr;
        for (std::size_t i = 0; i < count; ++i)
            active = active || values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
        self->toplevels_[handle].pendingActive = active;
    }
    // Applies the pending app id and state together, as the protocol groups changes up to each
    // done.
    static void done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<WaylandConnection*>(data);
        Toplevel& t = self->toplevels_[handle];
        t.appId = t.pendingAppId;
        t.active = t.pendingActive;
    }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<WaylandConnection*>(data);
        // Erased before the handle is destroyed, so no entry outlives its proxy.
        self->toplevels_.erase(handle);
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

    static constexpr zwlr_foreign_toplevel_manager_v1_listener toplevelManagerListener{toplevel,
                                                                                       toplevelsFinished};
    static constexpr zwlr_foreign_toplevel_handle_v1_listener toplevelListener{
        title, appId, outputEnter, outputLeave, state, done, closed, parent};
    static constexpr wl_registry_listener registryListener{global, globalRemove};
    static constexpr wl_seat_listener seatListener{capabilities, seatName};
    static constexpr wl_keyboard_listener keyboardListener{keymap, enter, leave, key, modifiers, repeatInfo};
};

// An empty name passes nullptr, which makes libwayland pick the display from the environment.
std::unique_ptr<WaylandConnection> WaylandConnection::connect(const std::string& name,
                                                              std::chrono::milliseconds timeout) {
    wl_display* display = wl_display_connect(name.empty() ? nullptr : name.c_str());
    if (!display)
        return nullptr;
    std::unique_ptr<WaylandConnection> connection(new WaylandConnection);
    connection->display_ = display;
    connection->registry_ = wl_display_get_registry(display);
    wl_registry_add_listener(connection->registry_, &Listeners::registryListener, connection.get());

    // The globals, then the seat's capabilities, then the keyboard's keymap.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The three rounds share one deadline. With a 1000 ms timeout and a first round taking 300 ms,
    // the second gets about 700 ms. A round with no time left fails unless its reply was already
    // read, and a failure frees the connection, which disconnects.
    for (int round = 0; round < 3; ++round) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!connection->roundtrip(std::max(left, std::chrono::milliseconds(0))))
            return nullptr;
    }

    auto* self = connection.get();
    self->readNotifier_ =
        std::make_unique<QSocketNotifier>(wl_display_get_fd(display), QSocketNotifier::Read);
    // The lambdas hold a raw pointer; the destructor resets both notifiers first, so no lambda
    // runs on a half-destroyed object.
    QObject::connect(self->readNotifier_.get(), &QSocketNotifier::activated, [self] { self->readEvents(); });
    self->writeNotifier_ =
        std::make_unique<QSocketNotifier>(wl_display_get_fd(display), QSocketNotifier::Write);
    // Enabled only by flush when a write found the socket full, and disabled again once a flush
    // succeeds.
    self->writeNotifier_->setEnabled(false);
    QObject::connect(self->writeNotifier_.get(), &QSocketNotifier::activated, [self] { self->flush(); });
    return connection;
}

// Child objects go before the globals, the globals before the registry, and the display last.
WaylandConnection::~WaylandConnection() {
    readNotifier_.reset();
    writeNotifier_.reset();
    if (keyboard_)
        wl_keyboard_destroy(keyboard_);
    for (auto& [handle, toplevel] : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    toplevels_.clear();
    if (toplevelManager_)
        zwlr_foreign_toplevel_manager_v1_destroy(toplevelManager_);
    if (virtualKeyboards_)
        zwp_virtual_keyboard_manager_v1_destroy(virtualKeyboards_);
    if (layerShell_) {
        // The layer shell's destroy request exists only from version 3; an older proxy is freed on
        // the client side alone.
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(layerShell_)) >= 3)
            zwlr_layer_shell_v1_destroy(layerShell_);
        else
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(layerShell_));
    }
    if (shm_)
        wl_shm_destroy(shm_);
    if (compositor_)
        wl_compositor_destroy(compositor_);
    if (wlrDataControl_)
        zwlr_data_control_manager_v1_destroy(wlrDataControl_);
    if (extDataControl_)
        ext_data_control_manager_v1_destroy(extDataControl_);
    if (seat_)
        wl_seat_destroy(seat_);
    if (registry_)
        wl_registry_destroy(registry_);
    if (display_) {
        // Flushing is skipped once lost, as the socket has already failed.
        if (!lost_)
            wl_display_flush(display_);
        wl_display_disconnect(display_);
    }
}

// Returns the app id of the first toplevel found active. It is nullopt when the connection is lost
// or no window is active, and an empty string when the active window has no app id.
std::optional<std::string> WaylandConnection::activeAppId() const {
    if (lost_)
        return std::nullopt;
    for (const auto& [handle, toplevel] : toplevels_) {
        if (toplevel.active)
            return toplevel.appId;
    }
    return std::nullopt;
}

void WaylandConnection::flush() {
    if (lost_)
        return;
    // A successful flush also turns off the write notifier, so a notifier-triggered flush that
    // empties the queue stops further wakeups.
    if (wl_display_flush(display_) >= 0) {
        if (writeNotifier_)
            writeNotifier_->setEnabled(false);
        return;
    }
    if (errno == EAGAIN) {
        // The socket is full: go on once the compositor has read some of it.
        if (writeNotifier_)
            writeNotifier_->setEnabled(true);
        return;
    }
    markLost();
}

// prepare_read fails while events are queued, so those are dispatched first; only then may the
// socket be read without losing events.
void WaylandConnection::readEvents() {
    if (lost_)
        return;
    while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0)
            return markLost();
    }
    // The notifier fired, so this read does not wait.
    if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0)
        return markLost();
    // The handlers may have queued requests, such as a configure's acknowledgement, and this sends
    // them out.
    flush();
}

// Sends a sync and dispatches until its done event, the timeout, or a lost connection, and returns
// true only when done arrived. Every prepare_read not followed by read_events is cancelled, as
// libwayland requires before the next prepare.
bool WaylandConnection::roundtrip(std::chrono::milliseconds timeout) {
    if (lost_)
        return false;
    bool done = false;
    static constexpr wl_callback_listener doneListener{
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &doneListener, &done);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int fd = wl_display_get_fd(display_);
    while (!done && !lost_) {
        while (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0) {
                markLost();
                break;
            }
        }
        if (lost_)
            break;
        if (done) {
            wl_display_cancel_read(display_);
            break;
        }
        // A full socket is not an error here: the poll below waits for input, and the next pass
        // flushes again.
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            markLost();
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd poller{fd, POLLIN, 0};
        // A budget already spent skips poll and counts as a timeout.
        const int ready = left.count() > 0 ? ::poll(&poller, 1, static_cast<int>(left.count())) : 0;
        if (ready <= 0) {
            wl_display_cancel_read(display_);
            // An interrupted poll goes round again and recomputes the time left against the same
            // deadline.
            if (ready < 0 && errno == EINTR)
                continue;
            break;
        }
        if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) {
            markLost();
            break;
        }
    }
    // The callback points at `done`, which ends here: it must not be called later.
    wl_callback_destroy(callback);
    // A late done that arrives just as the connection is lost still returns false.
    return done && !lost_;
}

// The list is moved out before the loop, so each handler runs once and the member list is empty
// afterwards.
void WaylandConnection::markLost() {
    if (lost_)
        return;
    lost_ = true;
    if (readNotifier_)
        readNotifier_->setEnabled(false);
    if (writeNotifier_)
        writeNotifier_->setEnabled(false);
    auto handlers = std::move(lostHandlers_);
    for (auto& handler : handlers) handler();
}

}  // namespace plumo

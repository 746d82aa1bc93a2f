#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
struct wl_compositor;
struct wl_shm;
struct zwlr_layer_shell_v1;
struct ext_data_control_manager_v1;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

class QSocketNotifier;

namespace plumo {

// Plumo's own connection to the Wayland compositor, apart from the toolkit's (which
// on a Wayland session usually goes through XWayland). It binds what the clipboard
// and the paste need: the first seat, its keyboard (for the session's keymap), the
// data-control managers and the virtual-keyboard manager; and what the recording
// overlay's surface needs: the compositor, shared memory and the layer shell. Events are read from the
// Qt event loop; nothing here waits on the compositor without a deadline. Main
// thread only.
class WaylandConnection {
  public:
    // Connects to `name` (a socket name or absolute path; empty means WAYLAND_DISPLAY)
    // and waits at most `timeout` for the compositor's first answers. None when there
    // is no compositor or it does not answer in time.
    static std::unique_ptr<WaylandConnection> connect(
        const std::string& name = {}, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    wl_display* display() const { return display_; }
    wl_seat* seat() const { return seat_; }
    ext_data_control_manager_v1* extDataControl() const { return extDataControl_; }
    zwlr_data_control_manager_v1* wlrDataControl() const { return wlrDataControl_; }
    zwp_virtual_keyboard_manager_v1* virtualKeyboardManager() const { return virtualKeyboards_; }
    wl_compositor* compositor() const { return compositor_; }
    wl_shm* shm() const { return shm_; }
    // wlroots' layer shell (Sway, KWin, Hyprland...); none on GNOME.
    zwlr_layer_shell_v1* layerShell() const { return layerShell_; }

    // The app id of the toplevel window the compositor marks active, where it tells
    // (the wlroots foreign-toplevel protocol: Sway, Hyprland, river...); none where it
    // does not or no window is active. Follows the compositor's events.
    std::optional<std::string> activeAppId() const;
    bool knowsActiveWindow() const { return toplevelManager_ != nullptr; }

    // The seat's keymap (XKB text format) from the keyboard's keymap event; empty
    // while the seat has no keyboard.
    const std::string& keymap() const { return keymap_; }

    // The compositor closed the connection, or a protocol error ended it. Once lost,
    // the objects above must no longer be used.
    bool lost() const { return lost_; }
    // Each handler is called once, on the main thread, when the connection is lost.
    void addLostHandler(std::function<void()> handler) { lostHandlers_.push_back(std::move(handler)); }

    // Sends what was asked. A full socket is flushed later from the event loop.
    void flush();
    // Sends everything and waits for the compositor to have handled it, at most
    // `timeout`; false when it did not answer in time or the connection is lost.
    bool roundtrip(std::chrono::milliseconds timeout);

  private:
    struct Listeners;
    WaylandConnection() = default;
    void readEvents();
    void markLost();

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    ext_data_control_manager_v1* extDataControl_ = nullptr;
    zwlr_data_control_manager_v1* wlrDataControl_ = nullptr;
    zwp_virtual_keyboard_manager_v1* virtualKeyboards_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    zwlr_layer_shell_v1* layerShell_ = nullptr;
    std::string keymap_;
    // Each toplevel's app id and active state, as of its last "done" (and pending).
    struct Toplevel {
        std::string appId;
        bool active = false;
        std::string pendingAppId;
        bool pendingActive = false;
    };
    zwlr_foreign_toplevel_manager_v1* toplevelManager_ = nullptr;
    std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels_;
    bool lost_ = false;
    std::vector<std::function<void()>> lostHandlers_;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
};

}  // namespace plumo

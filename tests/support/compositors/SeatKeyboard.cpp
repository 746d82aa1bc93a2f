/*
 * Installs a keyboard layout on a compositor's seat and confirms it by reading the seat's keymap
 * back. The constructor opens its own Wayland connection, sends the xkb keymap through a memfd,
 * taps Shift and then runs the Qt event loop until the seat reports the same first layout. The
 * destructor destroys the virtual keyboard only if one was made, and the two read methods parse
 * whatever keymap the connection holds now.
 */
#include "support/compositors/SeatKeyboard.h"

#include "platform/input/XkbKeymap.h"
#include "platform/wayland/WaylandConnection.h"
#include "support/QtApplication.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

namespace plumo::test {

SeatKeyboard::SeatKeyboard(const std::string& layout, const std::string& variant) {
    connection_ = WaylandConnection::connect();
    auto keymap = XkbKeymap::fromNames(layout, variant);
    // Any missing piece (connection, virtual-keyboard manager, seat or keymap) leaves ok_ false
    // and no keyboard made.
    if (!connection_ || !connection_->virtualKeyboardManager() || !connection_->seat() || !keymap)
        return;
    const std::string text = keymap->text();
    const int fd = ::memfd_create("seat-keymap", MFD_CLOEXEC);
    // The terminating NUL is written too, so the size sent below is text.size() + 1 and matches
    // the file's length.
    if (fd < 0 || ::write(fd, text.c_str(), text.size() + 1) != static_cast<ssize_t>(text.size() + 1))
        return;
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection_->virtualKeyboardManager(),
                                                                        connection_->seat());
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(text.size() + 1));
    ::close(fd);
    constexpr std::uint32_t leftShift = 42;
    // The second argument is the event time in milliseconds; the release is stamped after the
    // press.
    zwp_virtual_keyboard_v1_key(keyboard_, 1, leftShift, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard_, 2, leftShift, WL_KEYBOARD_KEY_STATE_RELEASED);
    connection_->flush();
    // True once the seat's first layout name equals the one sent, for example "English (US)" on
    // both sides.
    ok_ =
        processEventsUntil([&] { return seatLayoutName() == xkb_keymap_layout_get_name(keymap->get(), 0); });
}

SeatKeyboard::~SeatKeyboard() {
    if (keyboard_) {
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        // Flushing sends the destroy request before the connection is released.
        connection_->flush();
    }
}

std::string SeatKeyboard::seatKeymap() const {
    // Empty when no connection was made.
    return connection_ ? connection_->keymap() : std::string();
}

std::string SeatKeyboard::seatLayoutName() const {
    auto keymap = XkbKeymap::fromText(seatKeymap());
    if (!keymap)
        return {};
    const char* name = xkb_keymap_layout_get_name(keymap->get(), 0);
    // Empty when the text does not parse or layout 0 has no name.
    return name ? name : "";
}

}  // namespace plumo::test

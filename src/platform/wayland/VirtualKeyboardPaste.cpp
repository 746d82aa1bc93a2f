/*
 * Types a paste shortcut through a zwp_virtual_keyboard_v1 keyboard that the constructor makes.
 * postPasteKeystrokes hands typeUnlessModifiersHeld to a PasteRetry. That method returns false
 * while the caller's check reports modifiers held, and true once the attempt is finished, whether
 * or not anything was typed. Each attempt re-uploads the connection's keymap if it changed, looks
 * up the keys of the chosen shortcut, presses them in order and releases them in reverse. Every
 * key event is followed by a modifiers event computed from a local xkb_state fed the same keys.
 */
#include "platform/wayland/VirtualKeyboardPaste.h"

#include "platform/Log.h"
#include "platform/input/XkbKeymap.h"
#include "platform/wayland/WaylandConnection.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

namespace plumo {

namespace {

std::uint32_t milliseconds() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The keymap text in an anonymous file, NUL included, as the compositor maps it.
int keymapFile(const std::string& text) {
    // Returns -1 on failure; otherwise the caller owns the fd and closes it after sending.
    const int fd = ::memfd_create("plumo-keymap", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    std::size_t written = 0;
    // The `<=` also writes the terminating NUL, so a 10-character text ends after 11 bytes. A
    // short write continues where it stopped; a zero or failed write gives up.
    while (written <= text.size()) {
        const ssize_t n = ::write(fd, text.c_str() + written, text.size() + 1 - written);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(n);
    }
    return fd;
}

}  // namespace

std::unique_ptr<VirtualKeyboardPaste> VirtualKeyboardPaste::create(
    std::shared_ptr<WaylandConnection> connection, ModifiersHeld modifiersHeld,
    std::chrono::milliseconds modifierWait) {
    // nullptr without a live connection that has both a seat and a virtual-keyboard manager.
    if (!connection || connection->lost() || !connection->seat() || !connection->virtualKeyboardManager())
        return nullptr;
    return std::unique_ptr<VirtualKeyboardPaste>(
        new VirtualKeyboardPaste(std::move(connection), std::move(modifiersHeld), modifierWait));
}

VirtualKeyboardPaste::VirtualKeyboardPaste(std::shared_ptr<WaylandConnection> connection,
                                           ModifiersHeld modifiersHeld,
                                           std::chrono::milliseconds modifierWait)
    : connection_(std::move(connection)), modifiersHeld_(std::move(modifiersHeld)), retry_(modifierWait) {
    // Made now and kept: on a seat with no keyboard yet, clients take up a new one
    // only after the compositor announced it, so keys typed on a keyboard made just
    // before them would be lost.
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection_->virtualKeyboardManager(),
                                                                        connection_->seat());
    // Gives the keyboard a keymap before the first paste; if this fails, each paste tries again.
    uploadKeymap();
    connection_->flush();
}

VirtualKeyboardPaste::~VirtualKeyboardPaste() {
    // Both the xkb state and the protocol keyboard are released here, and the flush sends the
    // destroy request at once.
    if (state_)
        xkb_state_unref(state_);
    if (keyboard_) {
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        connection_->flush();
    }
}

void VirtualKeyboardPaste::postPasteKeystrokes() {
    retry_.start([this] { return typeUnlessModifiersHeld(); });
}

// Returns false only to wait for held modifiers; every other outcome, including a lost connection
// or no keymap, ends the attempt with true.
bool VirtualKeyboardPaste::typeUnlessModifiersHeld() {
    if (connection_->lost()) {
        if (!toldLost_)
            printLine(
                "[Paste] The compositor closed Plumo's connection; the text is on the clipboard but was not "
                "pasted.");
        // Set whether or not the message was printed, so repeated attempts on a dead connection
        // log once.
        toldLost_ = true;
        return true;
    }
    if (modifiersHeld_ && modifiersHeld_())
        return false;
    if (!keyboard_)
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
            connection_->virtualKeyboardManager(), connection_->seat());
    // Without a keymap the keys cannot be looked up, so the attempt ends rather than waiting.
    if (!uploadKeymap())
        return true;

    const FocusedWindow window = focusedWindow_ ? focusedWindow_() : FocusedWindow{};
    const PasteChoice choice = choosePasteShortcut(window);
    // The keyboard's own state starts in its first layout, which is where the
    // lookup looks first.
    lastKeys_ = keymap_->pasteKeys(choice.shortcut, 0);
    // Shift+Insert has no v, so lastV_ becomes 0; for the other shortcuts the last key to go down
    // is taken as the v.
    lastV_ = choice.shortcut == PasteShortcut::shiftInsert ? 0 : lastKeys_.back();
    for (std::uint32_t k : lastKeys_) key(k, true);
    // Releasing in reverse lets the modifiers stay held until the final key is up.
    for (auto k = lastKeys_.rbegin(); k != lastKeys_.rend(); ++k) key(*k, false);
    connection_->flush();
    printLine(pasteLogLine(choice, window, "the virtual-keyboard protocol"));
    return true;
}

// Sends a keymap only when its text differs from the last one sent. Returns whether a usable
// keymap is in place, which may be the older one when the new text fails.
bool VirtualKeyboardPaste::uploadKeymap() {
    // The session's keymap can change (another layout chosen): follow it.
    std::string text = connection_->keymap();
    // The xkbcommon default applies only before anything was uploaded; later, an empty text keeps
    // the uploaded keymap.
    if (text.empty() && uploadedKeymap_.empty()) {
        if (auto fallback = XkbKeymap::fromNames({}))
            text = fallback->text();
    }
    if (text.empty() || text == uploadedKeymap_)
        return keymap_ != nullptr;
    auto keymap = XkbKeymap::fromText(text);
    const int fd = keymap ? keymapFile(text) : -1;
    if (fd < 0) {
        printLine(
            "[Paste] The session's keymap could not be read; the text is on the clipboard but was not "
            "pasted.");
        return keymap_ != nullptr;
    }
    // The size counts the NUL that keymapFile wrote.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(text.size() + 1));
    ::close(fd);
    if (state_)
        xkb_state_unref(state_);
    // A fresh state for the new keymap starts with no modifiers held; returning false when it
    // could not be made ends the paste.
    state_ = xkb_state_new(keymap->get());
    keymap_ = std::move(keymap);
    uploadedKeymap_ = std::move(text);
    return state_ != nullptr;
}

void VirtualKeyboardPaste::key(std::uint32_t evdevKey, bool down) {
    // The key event goes first, then the local state is advanced with the same key.
    zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), evdevKey,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // The compositor takes the modifier state from the client, so Ctrl is held only
    // when this says so.
    xkb_state_update_key(state_, evdevKey + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    // Sends the depressed, latched and locked modifiers and the effective layout after each key;
    // after the last release no modifier is reported held.
    zwp_virtual_keyboard_v1_modifiers(keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
}

}  // namespace plumo

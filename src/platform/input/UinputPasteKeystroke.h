#pragma once

#include "platform/PasteKeystroke.h"
#include "platform/PasteRetry.h"
#include "platform/PasteShortcut.h"
#include "platform/input/SessionKeyboardLayout.h"

#include <linux/input.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plumo {

// Types the paste shortcut (PasteShortcut: from the focused window where known, else
// Shift+Insert) through a kernel virtual keyboard (uinput), for compositors that
// offer no virtual-keyboard protocol (GNOME's Mutter, KDE's KWin). The device is
// made once at start and named virtualKeyboardName, which the evdev key monitor
// skips, so Plumo's keys never work the push-to-talk key. The device is made at
// start and kept, since a compositor can miss the first keys of a device it has
// only just found: a paste waits until the compositor holds the device open
// (UinputDeviceSeen). The compositor reads the
// kernel key codes through the session's keymap, so "v" is the key that gives v in
// that keymap (`keymap` supplies its text, from Plumo's Wayland connection; when it
// has none, the layout the session is configured with, see sessionKeyboardLayout). Access to /dev/uinput
// comes from Plumo's udev rule. Main thread only.
class UinputPasteKeystroke final : public PasteKeystroke {
  public:
    using KeymapSource = std::function<std::string()>;
    using ModifiersHeld = std::function<bool()>;

    // Opens `devicePath` (normally /dev/uinput) and makes the keyboard. None, with
    // one log line naming the reason, when it cannot.
    static std::unique_ptr<UinputPasteKeystroke> open(
        const std::string& devicePath, KeymapSource keymap, ModifiersHeld modifiersHeld = {},
        std::chrono::milliseconds modifierWait = PasteRetry::defaultWait);
    ~UinputPasteKeystroke() override;

    void postPasteKeystrokes() override;
    // While Plumo's session is not the active one the device is destroyed and its
    // descriptor closed, so nothing can type into another user's session; it is
    // made again once the session is active.
    void setSessionActive(bool active);
    bool deviceOpen() const { return fd_ >= 0; }

    // Whether the compositor has taken the device yet (UinputDeviceSeen, made anew
    // with each device); the keys wait until it has. Tests put their own check here.
    void setDeviceSeenCheck(std::function<bool()> check) { deviceSeenOverride_ = std::move(check); }

    // Where the session's layout is looked up when `keymap` gives none (tests
    // point it at recorded files).
    void setLayoutSources(KeyboardLayoutSources sources) { layoutSources_ = std::move(sources); }

    // What is known of the focused window when a paste is typed; unset, nothing.
    void setFocusedWindowSource(std::function<FocusedWindow()> source) { focusedWindow_ = std::move(source); }

    // Each key change followed by a report: the keys down in order, then up in reverse
    // (Ctrl down, v down, v up, Ctrl up).
    static std::vector<input_event> pasteEvents(const std::vector<std::uint32_t>& keys);

  private:
    UinputPasteKeystroke(std::string devicePath, int fd, KeymapSource keymap, ModifiersHeld modifiersHeld,
                         std::chrono::milliseconds modifierWait);
    bool typeUnlessModifiersHeld();
    void closeDevice();
    void watchNewDevice();

    std::string devicePath_;
    int fd_;  // the uinput device that open() created; -1 while the session is inactive
    KeymapSource keymap_;
    ModifiersHeld modifiersHeld_;
    std::function<FocusedWindow()> focusedWindow_;
    std::function<bool()> deviceSeen_;
    std::function<bool()> deviceSeenOverride_;
    KeyboardLayoutSources layoutSources_ = KeyboardLayoutSources::ofThisSession();
    std::string toldLayout_;
    PasteRetry retry_;
};

}  // namespace plumo

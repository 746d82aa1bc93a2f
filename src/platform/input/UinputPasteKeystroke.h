#pragma once

#include "platform/PasteKeystroke.h"
#include "platform/PasteRetry.h"

#include <linux/input.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plumo {

// Types Ctrl+V through a kernel virtual keyboard (uinput), for compositors that
// offer no virtual-keyboard protocol (GNOME's Mutter, KDE's KWin). The device is
// made once at start and named virtualKeyboardName, which the evdev key monitor
// skips, so Plumo's keys never work the push-to-talk key. The compositor reads the
// kernel key codes through the session's keymap, so "v" is the key that gives v in
// that keymap (`keymap` supplies its text, from Plumo's Wayland connection; empty
// means xkbcommon's default). Access to /dev/uinput comes from Plumo's udev rule.
// Main thread only.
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

    // Each key change followed by a report: Ctrl down, v down, v up, Ctrl up.
    static std::vector<input_event> pasteEvents(std::uint16_t control, std::uint16_t v);

  private:
    UinputPasteKeystroke(std::string devicePath, int fd, KeymapSource keymap, ModifiersHeld modifiersHeld,
                         std::chrono::milliseconds modifierWait);
    bool typeUnlessModifiersHeld();
    void closeDevice();

    std::string devicePath_;
    int fd_;  // the uinput device that open() created; -1 while the session is inactive
    KeymapSource keymap_;
    ModifiersHeld modifiersHeld_;
    PasteRetry retry_;
};

}  // namespace plumo

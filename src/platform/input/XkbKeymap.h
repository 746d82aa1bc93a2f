#pragma once

#include "platform/PasteShortcut.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct xkb_context;
struct xkb_keymap;

namespace plumo {

// An XKB keymap compiled with xkbcommon, and the kernel (evdev) key codes the paste
// needs from it: uinput and the virtual-keyboard protocol both take evdev codes,
// which are XKB key codes less 8.
class XkbKeymap {
  public:
    // KEY_V and KEY_LEFTCTRL: where a US layout has V and Left Ctrl.
    static constexpr std::uint32_t usLayoutV = 47;
    static constexpr std::uint32_t usLayoutLeftControl = 29;
    // KEY_LEFTSHIFT and KEY_INSERT.
    static constexpr std::uint32_t usLayoutLeftShift = 42;
    static constexpr std::uint32_t usLayoutInsert = 110;

    // From keymap text (XKB text format v1, as a seat's keyboard sends it); none when
    // it does not compile.
    static std::unique_ptr<XkbKeymap> fromText(const std::string& text);
    // From rule names, e.g. ("us", "dvorak") or ("us,ru", ""); empty layout means
    // xkbcommon's default (the XKB_DEFAULT_* environment, else us).
    static std::unique_ptr<XkbKeymap> fromNames(const std::string& layout, const std::string& variant = {});
    ~XkbKeymap();
    XkbKeymap(const XkbKeymap&) = delete;
    XkbKeymap& operator=(const XkbKeymap&) = delete;

    xkb_keymap* get() const { return keymap_; }
    // The keymap as text, to hand to a compositor.
    std::string text() const;

    // The evdev key that types "v" unshifted, in `currentLayout` first, then in the
    // other layouts; where a US layout has V when no layout has a Latin v.
    std::uint32_t evdevKeyForV(int currentLayout = 0) const;
    // The evdev key of Control_L, else KEY_LEFTCTRL.
    std::uint32_t evdevKeyForLeftControl() const;
    // The evdev keys of `shortcut` in the order they go down (they come up in reverse):
    // its modifiers, then its key; "v" as evdevKeyForV(currentLayout).
    std::vector<std::uint32_t> pasteKeys(PasteShortcut shortcut, int currentLayout = 0) const;
    // The same with no keymap at all: where a US layout has the keys.
    static std::vector<std::uint32_t> usLayoutPasteKeys(PasteShortcut shortcut);

  private:
    XkbKeymap(xkb_context* context, xkb_keymap* keymap) : context_(context), keymap_(keymap) {}
    xkb_context* context_;
    xkb_keymap* keymap_;
};

}  // namespace plumo

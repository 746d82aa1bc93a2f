#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plumo {

// The session's keyboard layout by its XKB names, for typing through uinput when
// the compositor has not sent Plumo its keymap (no keyboard on the seat yet). The
// compositor reads uinput's key codes through the layout it was configured with,
// so this looks where the session's configuration lives, first found wins:
// 1. XKB_DEFAULT_LAYOUT / XKB_DEFAULT_VARIANT (wlroots compositors and xkbcommon read them);
// 2. KDE's own keyboard settings ($XDG_CONFIG_HOME/kxkbrc, [Layout] LayoutList and VariantList);
// 3. the system's X11 keyboard configuration that localectl writes
//    (/etc/X11/xorg.conf.d/00-keyboard.conf, Option "XkbLayout" and "XkbVariant");
// 4. Debian's /etc/default/keyboard (XKBLAYOUT, XKBVARIANT), which localectl writes there too.
// None of them: the US layout, and the log says so where it is used.
struct KeyboardLayoutNames {
    std::string layout;
    std::string variant;
    // Where it was found, for the log: "XKB_DEFAULT_LAYOUT", a file's path, or "" when not found.
    std::string source;
};

std::optional<KeyboardLayoutNames> layoutFromKxkbrc(std::string_view text);
std::optional<KeyboardLayoutNames> layoutFromXorgKeyboardConf(std::string_view text);
std::optional<KeyboardLayoutNames> layoutFromDefaultKeyboard(std::string_view text);

struct KeyboardLayoutSources {
    std::string environmentLayout;   // XKB_DEFAULT_LAYOUT
    std::string environmentVariant;  // XKB_DEFAULT_VARIANT
    std::filesystem::path kxkbrc;
    std::filesystem::path xorgKeyboardConf = "/etc/X11/xorg.conf.d/00-keyboard.conf";
    std::filesystem::path defaultKeyboard = "/etc/default/keyboard";

    // The sources of this process's session: its environment and XDG_CONFIG_HOME (or ~/.config).
    static KeyboardLayoutSources ofThisSession();
};

KeyboardLayoutNames sessionKeyboardLayout(const KeyboardLayoutSources& sources);

}  // namespace plumo

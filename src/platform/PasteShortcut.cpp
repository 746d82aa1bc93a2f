/*
 * Maps the focused window's names to a paste keystroke. choosePasteShortcut searches a fixed table
 * of lower-case terminal names, by class first and instance second, and turns a hit or a miss into
 * a PasteChoice. shortcutName and pasteLogLine then turn that choice, with the window's name
 * cleaned to printable bytes, into the one log line about the delivery.
 */
#include "platform/PasteShortcut.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace plumo {

namespace {

// Table entries must already be lower case, because findTerminal compares the lower-cased input
// exactly.
struct Terminal {
    std::string_view name;  // lower case: a WM_CLASS name or an app id
    PasteShortcut shortcut;
};

// Terminals by the names they give themselves. Those without a Ctrl+Shift+V binding
// paste PRIMARY with Shift+Insert; the text is offered there as well.
constexpr std::array kTerminals{
    Terminal{"xterm", PasteShortcut::shiftInsert},
    Terminal{"uxterm", PasteShortcut::shiftInsert},
    Terminal{"lxterm", PasteShortcut::shiftInsert},
    Terminal{"urxvt", PasteShortcut::shiftInsert},
    Terminal{"rxvt", PasteShortcut::shiftInsert},
    Terminal{"st", PasteShortcut::shiftInsert},
    Terminal{"st-256color", PasteShortcut::shiftInsert},
    Terminal{"eterm", PasteShortcut::shiftInsert},
    Terminal{"gnome-terminal", PasteShortcut::controlShiftV},
    Terminal{"gnome-terminal-server", PasteShortcut::controlShiftV},
    Terminal{"org.gnome.terminal", PasteShortcut::controlShiftV},
    Terminal{"org.gnome.console", PasteShortcut::controlShiftV},
    Terminal{"kgx", PasteShortcut::controlShiftV},
    Terminal{"org.gnome.ptyxis", PasteShortcut::controlShiftV},
    Terminal{"konsole", PasteShortcut::controlShiftV},
    Terminal{"org.kde.konsole", PasteShortcut::controlShiftV},
    Terminal{"yakuake", PasteShortcut::controlShiftV},
    Terminal{"org.kde.yakuake", PasteShortcut::controlShiftV},
    Terminal{"kitty", PasteShortcut::controlShiftV},
    Terminal{"foot", PasteShortcut::controlShiftV},
    Terminal{"footclient", PasteShortcut::controlShiftV},
    Terminal{"alacritty", PasteShortcut::controlShiftV},
    Terminal{"org.alacritty.alacritty", PasteShortcut::controlShiftV},
    Terminal{"wezterm", PasteShortcut::controlShiftV},
    Terminal{"org.wezfurlong.wezterm", PasteShortcut::controlShiftV},
    Terminal{"xfce4-terminal", PasteShortcut::controlShiftV},
    Terminal{"mate-terminal", PasteShortcut::controlShiftV},
    Terminal{"lxterminal", PasteShortcut::controlShiftV},
    Terminal{"qterminal", PasteShortcut::controlShiftV},
    Terminal{"terminator", PasteShortcut::controlShiftV},
    Terminal{"tilix", PasteShortcut::controlShiftV},
    Terminal{"com.gexperts.tilix", PasteShortcut::controlShiftV},
    Terminal{"terminology", PasteShortcut::controlShiftV},
    Terminal{"sakura", PasteShortcut::controlShiftV},
    Terminal{"guake", PasteShortcut::controlShiftV},
    Terminal{"tilda", PasteShortcut::controlShiftV},
    Terminal{"ghostty", PasteShortcut::controlShiftV},
    Terminal{"com.mitchellh.ghostty", PasteShortcut::controlShiftV},
};

// The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative values.
std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Compares whole names, so "XTerm" matches "xterm" but "xterm-256color" matches nothing. An empty
// name returns null before anything is allocated.
const Terminal* findTerminal(std::string_view name) {
    if (name.empty())
        return nullptr;
    const std::string lower = lowerCase(name);
    for (const Terminal& terminal : kTerminals) {
        if (terminal.name == lower)
            return &terminal;
    }
    return nullptr;
}

}  // namespace

PasteChoice choosePasteShortcut(const FocusedWindow& window) {
    if (!window.known())
        return {PasteShortcut::shiftInsert, false};
    // The class names the application; the instance can be set by the user
    // (xterm -name), so it counts only when the class is no terminal's.
    const Terminal* terminal = findTerminal(window.windowClass);
    // Example: class "Foo" and instance "kitty" miss on the class, hit on the instance, and give
    // Ctrl+Shift+V with terminal true.
    if (!terminal)
        terminal = findTerminal(window.instance);
    if (terminal)
        return {terminal->shortcut, true};
    // A known window that is not in the table gets plain Ctrl+V.
    return {PasteShortcut::controlV, false};
}

const char* shortcutName(PasteShortcut shortcut) {
    switch (shortcut) {
        case PasteShortcut::controlV:
            return "Ctrl+V";
        case PasteShortcut::controlShiftV:
            return "Ctrl+Shift+V";
        case PasteShortcut::shiftInsert:
            return "Shift+Insert";
    }
    // Reached only by a value outside the enumeration, such as one produced by a cast.
    return "?";
}

// `road` names how the keystroke was sent and is appended as it is.
std::string pasteLogLine(const PasteChoice& choice, const FocusedWindow& window, std::string_view road) {
    std::string line = std::string("[Paste] Typed ") + shortcutName(choice.shortcut) + " through ";
    line += road;
    if (!window.known()) {
        line += " (the focused window is not known).";
        return line;
    }
    // known() holds here, so at least one of the two names is non-empty.
    const std::string& name = window.windowClass.empty() ? window.instance : window.windowClass;
    line += choice.terminal ? " into the focused terminal (" : " into the focused window (";
    // Another program's name: kept to one short line of printable characters.
    for (std::size_t i = 0; i < name.size() && i < 64; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // Bytes below 0x20 and DEL become '?'. Bytes from 0x80 up pass unchanged, and at most 64
        // are copied.
        line += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    line += ").";
    return line;
}

}  // namespace plumo

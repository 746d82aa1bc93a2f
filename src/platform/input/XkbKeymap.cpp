/*
 * Compiles an XKB keymap with xkbcommon, either from keymap text or from rule names, and finds in
 * it the evdev codes of the keys a paste presses. The object owns its context and keymap and
 * releases both on destruction. Every key lookup goes through findEvdevKey: findUnshiftedKey scans
 * the keymap's key codes across its layouts for the keysym at level zero, and the XKB offset is
 * then taken off. When no key is found, the US-layout code is used instead.
 */
#include "platform/input/XkbKeymap.h"

#include "platform/KeyForLetter.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

namespace plumo {

namespace {

// XKB key codes are evdev codes plus 8; for example, XKB code 55 is evdev 47 (KEY_V).
constexpr std::uint32_t kEvdevOffset = 8;

// Only shift level 0 counts, so a key that gives the keysym only with Shift held is never chosen.
// A level with no symbols yields 0, which the search takes as no match.
std::uint32_t levelZeroSymbol(xkb_keymap* keymap, std::uint32_t key, int layout) {
    const xkb_keysym_t* symbols = nullptr;
    const int count =
        xkb_keymap_key_get_syms_by_level(keymap, key, static_cast<xkb_layout_index_t>(layout), 0, &symbols);
    return count >= 1 ? symbols[0] : 0;
}

// None when no key yields `keysym`, or when the found code lies below the offset and so has no
// evdev code.
std::optional<std::uint32_t> findEvdevKey(xkb_keymap* keymap, xkb_keysym_t keysym, int currentLayout) {
    const auto found = findUnshiftedKey(
        xkb_keymap_min_keycode(keymap), xkb_keymap_max_keycode(keymap),
        static_cast<int>(xkb_keymap_num_layouts(keymap)), currentLayout, keysym,
        [keymap](std::uint32_t key, int layout) {
            // A key with fewer layouts than the keymap has none of its own there.
            if (static_cast<xkb_layout_index_t>(layout) >= xkb_keymap_num_layouts_for_key(keymap, key))
                return std::uint32_t{0};
            return levelZeroSymbol(keymap, key, layout);
        });
    // The check keeps the unsigned subtraction from wrapping around.
    if (!found || *found < kEvdevOffset)
        return std::nullopt;
    return *found - kEvdevOffset;
}

}  // namespace

// Empty text yields null before any context is made. On a compile failure the fresh context is
// released here. On success the new object takes both references.
std::unique_ptr<XkbKeymap> XkbKeymap::fromText(const std::string& text) {
    if (text.empty())
        return nullptr;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context)
        return nullptr;
    xkb_keymap* keymap = xkb_keymap_new_from_buffer(context, text.data(), text.size(),
                                                    XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        return nullptr;
    }
    return std::unique_ptr<XkbKeymap>(new XkbKeymap(context, keymap));
}

std::unique_ptr<XkbKeymap> XkbKeymap::fromNames(const std::string& layout, const std::string& variant) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context)
        return nullptr;
    // Zero-initialised names leave every field null, and xkbcommon fills null fields with its
    // defaults. A variant is passed only together with a layout.
    xkb_rule_names names{};
    if (!layout.empty()) {
        names.layout = layout.c_str();
        names.variant = variant.c_str();
    }
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        return nullptr;
    }
    return std::unique_ptr<XkbKeymap>(new XkbKeymap(context, keymap));
}

XkbKeymap::~XkbKeymap() {
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

std::string XkbKeymap::text() const {
    // The string is allocated by xkbcommon and must be freed by the caller, so it is copied into
    // the result first.
    char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text)
        return {};
    std::string result(text);
    std::free(text);
    return result;
}

std::uint32_t XkbKeymap::evdevKeyForV(int currentLayout) const {
    return findEvdevKey(keymap_, XKB_KEY_v, currentLayout).value_or(usLayoutV);
}

std::uint32_t XkbKeymap::evdevKeyForLeftControl() const {
    // Control is searched from layout 0, whatever layout is current.
    return findEvdevKey(keymap_, XKB_KEY_Control_L, 0).value_or(usLayoutLeftControl);
}

std::vector<std::uint32_t> XkbKeymap::pasteKeys(PasteShortcut shortcut, int currentLayout) const {
    // Shift and Insert are also searched from layout 0; only "v" follows `currentLayout`.
    const auto key = [&](xkb_keysym_t keysym, std::uint32_t fallback) {
        return findEvdevKey(keymap_, keysym, 0).value_or(fallback);
    };
    switch (shortcut) {
        case PasteShortcut::controlV:
            return {evdevKeyForLeftControl(), evdevKeyForV(currentLayout)};
        case PasteShortcut::controlShiftV:
            return {evdevKeyForLeftControl(), key(XKB_KEY_Shift_L, usLayoutLeftShift),
                    evdevKeyForV(currentLayout)};
        case PasteShortcut::shiftInsert:
            return {key(XKB_KEY_Shift_L, usLayoutLeftShift), key(XKB_KEY_Insert, usLayoutInsert)};
    }
    // Reached only for a value outside the listed cases, which gives no keys.
    return {};
}

std::vector<std::uint32_t> XkbKeymap::usLayoutPasteKeys(PasteShortcut shortcut) {
    switch (shortcut) {
        case PasteShortcut::controlV:
            return {usLayoutLeftControl, usLayoutV};
        case PasteShortcut::controlShiftV:
            return {usLayoutLeftControl, usLayoutLeftShift, usLayoutV};
        case PasteShortcut::shiftInsert:
            return {usLayoutLeftShift, usLayoutInsert};
    }
    return {};
}

}  // namespace plumo

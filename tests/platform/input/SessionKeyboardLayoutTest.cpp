#include "platform/input/SessionKeyboardLayout.h"
#include "platform/input/UinputPasteKeystroke.h"
#include "support/FakeUinput.h"
#include "support/LogCapture.h"
#include "support/QtApplication.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace plumo::test {
namespace {

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Each place a session keeps its layout, as the desktops and localectl write it.
TEST(SessionKeyboardLayout, EachConfigurationAsItsOwnerWritesIt) {
    struct Case {
        const char* what;
        std::optional<KeyboardLayoutNames> (*parse)(std::string_view);
        const char* text;
        const char* layout;  // nullptr: nothing found
        const char* variant;
    };
    const Case cases[] = {
        {"kxkbrc", layoutFromKxkbrc,
         "[$Version]\nupdate_info=kxkb_variants.upd:split-variants\n\n[Layout]\nDisplayNames=,\n"
         "LayoutList=us,ru\nUse=true\nVariantList=dvorak,\n",
         "us,ru", "dvorak,"},
        {"kxkbrc left to the system", layoutFromKxkbrc, "[Layout]\nLayoutList=de\nUse=false\n", nullptr, ""},
        {"kxkbrc, the list in another group", layoutFromKxkbrc, "[Other]\nLayoutList=de\n", nullptr, ""},
        {"00-keyboard.conf", layoutFromXorgKeyboardConf,
         "# Written by systemd-localed(8)\nSection \"InputClass\"\n        Identifier \"system-keyboard\"\n"
         "        MatchIsKeyboard \"on\"\n        Option \"XkbLayout\" \"fr\"\n"
         "        Option \"XkbVariant\" \"bepo\"\nEndSection\n",
         "fr", "bepo"},
        {"00-keyboard.conf without a layout", layoutFromXorgKeyboardConf,
         "Section \"InputClass\"\n  Option \"XkbModel\" \"pc105\"\nEndSection\n", nullptr, ""},
        {"/etc/default/keyboard", layoutFromDefaultKeyboard,
         "# KEYBOARD CONFIGURATION FILE\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"de\"\nXKBVARIANT=\"\"\n"
         "XKBOPTIONS=\"\"\nBACKSPACE=\"guess\"\n",
         "de", ""},
        {"/etc/default/keyboard, unquoted", layoutFromDefaultKeyboard,
         "XKBLAYOUT=us,ru\nXKBVARIANT=colemak,\n", "us,ru", "colemak,"},
        {"not XKB names", layoutFromDefaultKeyboard, "XKBLAYOUT=\"us; rm -rf\"\n", nullptr, ""},
        {"empty", layoutFromDefaultKeyboard, "", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = c.parse(c.text);
        if (!c.layout) {
            EXPECT_FALSE(found) << found->layout;
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(found->layout, c.layout);
        EXPECT_EQ(found->variant, c.variant);
    }
}

TEST(SessionKeyboardLayout, TheFirstPlaceThatNamesOneWins) {
    TempDir folder;
    KeyboardLayoutSources sources;
    sources.kxkbrc = folder / "config/kxkbrc";
    sources.xorgKeyboardConf = folder / "etc/X11/xorg.conf.d/00-keyboard.conf";
    sources.defaultKeyboard = folder / "etc/default/keyboard";

    // Nothing anywhere: the US layout, said to be not found.
    KeyboardLayoutNames names = sessionKeyboardLayout(sources);
    EXPECT_EQ(names.layout, "us");
    EXPECT_EQ(names.source, "");

    write(sources.defaultKeyboard, "XKBLAYOUT=\"de\"\n");
    EXPECT_EQ(sessionKeyboardLayout(sources).layout, "de");
    write(sources.xorgKeyboardConf, "Option \"XkbLayout\" \"fr\"\n");
    EXPECT_EQ(sessionKeyboardLayout(sources).layout, "fr");
    write(sources.kxkbrc, "[Layout]\nLayoutList=us,ru\nVariantList=,\n");
    names = sessionKeyboardLayout(sources);
    EXPECT_EQ(names.layout, "us,ru");
    EXPECT_EQ(names.source, sources.kxkbrc.string());
    sources.environmentLayout = "us";
    sources.environmentVariant = "dvorak";
    names = sessionKeyboardLayout(sources);
    EXPECT_EQ(names.variant, "dvorak");
    EXPECT_EQ(names.source, "XKB_DEFAULT_LAYOUT");
}

// Without the compositor's keymap, the uinput keys follow the configured layout:
// Dvorak's v is where a US layout has the full stop.
TEST(SessionKeyboardLayout, TheUinputPasteTypesInTheConfiguredLayout) {
    QtApplication app("offscreen");
    ASSERT_TRUE(app.ok()) << app.error();
    TempDir folder;
    KeyboardLayoutSources sources;
    sources.kxkbrc = folder / "missing";
    sources.xorgKeyboardConf = folder / "missing";
    sources.defaultKeyboard = folder / "keyboard";
    write(sources.defaultKeyboard, "XKBLAYOUT=\"us\"\nXKBVARIANT=\"dvorak\"\n");

    FakeUinputDevice device;
    ASSERT_TRUE(device.ok());
    auto paste = UinputPasteKeystroke::open(device.path().string(), {});
    ASSERT_TRUE(paste);
    paste->setDeviceSeenCheck([] { return true; });
    paste->setLayoutSources(sources);
    paste->setFocusedWindowSource([] { return FocusedWindow{"", "org.kde.kate"}; });
    LogCapture log;
    paste->postPasteKeystrokes();
    const auto events = device.events();
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[0].code, 29);  // Left Ctrl
    EXPECT_EQ(events[2].code, 52);  // v on Dvorak
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0],
              "stdout: [Paste] The compositor sent no keymap; the paste keys follow the layout "
              "\"us\" (variant \"dvorak\") from " +
                  sources.defaultKeyboard.string() + ".");
    EXPECT_EQ(
        log.lines()[1],
        "stdout: [Paste] Typed Ctrl+V through a uinput keyboard into the focused window (org.kde.kate).");
}

}  // namespace
}  // namespace plumo::test

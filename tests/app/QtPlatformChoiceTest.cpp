/*
 * Checks the three pieces of Qt platform selection. choose maps the desktop session, and whether
 * the user already picked a platform, to a plugin name and an optional log line.
 * argumentsWithPlatform inserts that name into the argument list. userChoseQtPlatform detects a
 * user's pick from the command line or from an environment value passed in.
 */
#include "app/QtPlatformChoice.h"

#include <gtest/gtest.h>

namespace plumo {
namespace {

TEST(QtPlatformChoice, XcbThroughXWaylandNativeWaylandOnlyWithoutIt) {
    // Going by the case names, the session's first flag marks Wayland and the second marks
    // available XWayland.
    const struct {
        const char* name;
        DesktopSession session;
        bool userChose;
        std::string platform;
        bool logs;
    } cases[] = {
        {"X11 leaves the choice to Qt", {false, true}, false, "", false},
        {"Wayland with XWayland", {true, true}, false, "xcb", false},
        {"Wayland without XWayland", {true, false}, false, "wayland", true},
        {"the user's platform is kept with XWayland", {true, true}, true, "", false},
        {"the user's platform is kept without XWayland", {true, false}, true, "", false},
    };
    // An empty platform means no override. Only Wayland without XWayland, with no user choice,
    // produces a log line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = QtPlatformChoice::choose(c.session, c.userChose);
        EXPECT_EQ(choice.platform, c.platform);
        EXPECT_EQ(!choice.logLine.empty(), c.logs);
    }
    // One line that says what does not work natively.
    const auto native = QtPlatformChoice::choose({true, false}, false);
    // The log line is a single line that starts with "[Plumo] " and names the tray icon.
    EXPECT_EQ(native.logLine.find('\n'), std::string::npos);
    EXPECT_EQ(native.logLine.rfind("[Plumo] ", 0), 0u);
    EXPECT_NE(native.logLine.find("tray icon"), std::string::npos);
}

TEST(QtPlatformChoice, TheChoiceGoesOnTheCommandLineAfterTheProgramName) {
    char program[] = "plumo";
    char option[] = "--verbose";
    char* argv[] = {program, option, nullptr};
    // The choice becomes "-platform xcb" right after argv[0], with the remaining arguments kept in
    // order. An empty choice leaves the list unchanged.
    EXPECT_EQ(argumentsWithPlatform(2, argv, {"xcb", {}}),
              (std::vector<std::string>{"plumo", "-platform", "xcb", "--verbose"}));
    EXPECT_EQ(argumentsWithPlatform(2, argv, {}), (std::vector<std::string>{"plumo", "--verbose"}));
}

TEST(QtPlatformChoice, TheUserChoosesThroughTheEnvironmentOrTheCommandLine) {
    char program[] = "plumo";
    char platform[] = "-platform";
    char wayland[] = "wayland";
    char other[] = "-reverse";
    char* withOption[] = {program, platform, wayland, nullptr};
    char* without[] = {program, other, nullptr};
    // A "-platform" argument counts as a choice, and so does a non-empty environment value. A null
    // or empty value does not.
    EXPECT_TRUE(userChoseQtPlatform(3, withOption, nullptr));
    EXPECT_TRUE(userChoseQtPlatform(2, without, "wayland"));
    EXPECT_FALSE(userChoseQtPlatform(2, without, nullptr));
    EXPECT_FALSE(userChoseQtPlatform(2, without, ""));
}

}  // namespace
}  // namespace plumo

/*
 * Tests DesktopSession::detect, which decides from environment variables whether the session is
 * Wayland and whether an X display can be reached. The first test injects a lookup backed by a map
 * per case. The second uses the real process environment and puts it back afterwards.
 */
#include "platform/DesktopSession.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace plumo {
namespace {

// The map plays the environment; wayland and xDisplay are the flags detect must report.
struct SessionCase {
    const char* name;
    std::map<std::string, std::string> environment;
    bool wayland;
    bool xDisplay;
};

// Wayland is reported for a non-empty WAYLAND_DISPLAY or for a session type of exactly "wayland",
// so "Wayland" in capitals does not count. xDisplay depends only on a non-empty DISPLAY, whatever
// the session type says.
TEST(DesktopSession, WaylandFromItsDisplayOrTheSessionType) {
    const SessionCase cases[] = {
        {"nothing set", {}, false, false},
        {"X11", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, false, true},
        {"Wayland with XWayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, true, true},
        {"Wayland without XWayland", {{"WAYLAND_DISPLAY", "wayland-1"}}, true, false},
        {"only the session type says Wayland",
         {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}},
         true,
         true},
        {"empty values count as unset", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}}, false, false},
        {"a tty session type with an X display",
         {{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":0"}},
         false,
         true},
        {"the session type is matched exactly", {{"XDG_SESSION_TYPE", "Wayland"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup returns nullptr for names missing from the map, as getenv does for an unset
        // variable.
        const auto session = DesktopSession::detect([&](const char* name) -> const char* {
            auto found = c.environment.find(name);
            // The pointer points into the case's own string, which lives for the whole check.
            return found == c.environment.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(session.wayland, c.wayland);
        EXPECT_EQ(session.xDisplay, c.xDisplay);
    }
}

TEST(DesktopSession, ReadsTheProcessEnvironment) {
    // Kept and put back, so that other tests in this process see the session as it was.
    const auto saved = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    };
    const auto wayland = saved("WAYLAND_DISPLAY");
    const auto type = saved("XDG_SESSION_TYPE");

    // Both are cleared so that WAYLAND_DISPLAY alone decides the next two checks.
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(DesktopSession::detect().wayland);
    setenv("WAYLAND_DISPLAY", "wayland-9", 1);
    EXPECT_TRUE(DesktopSession::detect().wayland);

    restore("WAYLAND_DISPLAY", wayland);
    restore("XDG_SESSION_TYPE", type);
}

}  // namespace
}  // namespace plumo

/*
 * Builds a DesktopSession from environment variables, read through a lookup function so that tests
 * can supply their own environment.
 */
#include "platform/DesktopSession.h"

#include <cstdlib>
#include <string_view>

namespace plumo {

namespace {

// An empty value counts as unset.
bool isSet(const char* value) {
    return value != nullptr && *value != '\0';
}

}  // namespace

DesktopSession DesktopSession::detect(const Environment& environment) {
    DesktopSession session;
    const char* sessionType = environment("XDG_SESSION_TYPE");
    // Either signal alone makes the session Wayland, and both flags may be true together.
    session.wayland = isSet(environment("WAYLAND_DISPLAY")) ||
                      (sessionType != nullptr && std::string_view(sessionType) == "wayland");
    session.xDisplay = isSet(environment("DISPLAY"));
    return session;
}

DesktopSession DesktopSession::detect() {
    return detect([](const char* name) { return std::getenv(name); });
}

}  // namespace plumo

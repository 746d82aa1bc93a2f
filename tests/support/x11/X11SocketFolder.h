#pragma once

#include <filesystem>

namespace plumo::test {

// Makes /tmp/.X11-unix what a desktop's boot makes it: a folder owned by root that
// anyone may create a socket in (mode 1777). On a fresh machine it does not exist
// yet, and whichever X server comes first creates it: under root the compositors
// run as "nobody" and would leave a folder that neither Xvfb nor XWayland of
// another user can use. Safe to call from parallel test programs.
void prepareX11SocketFolder(const std::filesystem::path& folder = "/tmp/.X11-unix");

}  // namespace plumo::test

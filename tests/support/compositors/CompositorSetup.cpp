/*
 * Prepares the folders, ownership and run-as prefix that a private compositor needs, and saves
 * WAYLAND_DISPLAY so the destructor can put it back. ok() holds only when every step passed; each
 * failure returns early and leaves it false.
 */
#include "support/compositors/CompositorSetup.h"

#include "support/x11/X11SocketFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace plumo::test {

CompositorSetup::CompositorSetup(const TempDir& dir, const std::filesystem::path& clientRuntimeDir) {
    namespace fs = std::filesystem;
    // Saved before anything can fail, so even a failed setup restores the variable when it ends.
    if (const char* current = std::getenv("WAYLAND_DISPLAY")) {
        hadDisplay_ = true;
        previousDisplay_ = current;
    }
    // The compositors start XWayland, which puts its socket there.
    prepareX11SocketFolder();
    const bool root = ::geteuid() == 0;
    const passwd* nobody = root ? ::getpwnam("nobody") : nullptr;
    // Under root without a "nobody" account there is no user to run the compositor as.
    if (root && !nobody)
        return;

    // The compositor's user must reach its files and runtime folder.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    runtime_ = dir / "runtime";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    // The runtime folder is 0700, so under root it must belong to "nobody" or the compositor could
    // not use it.
    if (root && ::chown(runtime_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        return;
    fs::create_directory(clientRuntimeDir);
    fs::permissions(clientRuntimeDir, fs::perms::owner_all);
    if (root)
        asUser_ = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    ok_ = true;
}

CompositorSetup::~CompositorSetup() {
    if (hadDisplay_)
        ::setenv("WAYLAND_DISPLAY", previousDisplay_.c_str(), 1);
    else
        ::unsetenv("WAYLAND_DISPLAY");
}

void CompositorSetup::exportDisplay(const std::string& socket) {
    ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
}

}  // namespace plumo::test

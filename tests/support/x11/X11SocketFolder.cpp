#include "support/x11/X11SocketFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plumo::test {

void prepareX11SocketFolder(const std::filesystem::path& folder) {
    const char* path = folder.c_str();
    constexpr mode_t kMode = S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX;
    // The mode given to mkdir passes through the umask; chmod sets it whole.
    if (::mkdir(path, kMode) != 0 && errno != EEXIST)
        return;
    struct stat info {};
    if (::lstat(path, &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    if (::geteuid() == 0 && info.st_uid != 0 && ::chown(path, 0, 0) != 0)
        return;
    if ((info.st_mode & 07777) != kMode && (::geteuid() == 0 || info.st_uid == ::geteuid()))
        ::chmod(path, kMode);
}

}  // namespace plumo::test

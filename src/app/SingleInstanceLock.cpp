/*
 * Takes an exclusive, non-blocking flock on a lock file and wraps the descriptor in a move-only
 * owner whose close releases the lock; acquire tells a held lock from one that cannot be taken,
 * and failureMessage words the latter.
 */
#include "app/SingleInstanceLock.h"

#include "platform/files/JsonFileDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace plumo {

LockAcquisition SingleInstanceLock::acquire(const std::filesystem::path& lockFile) {
    LockAcquisition result;
    result.path = lockFile;
    std::error_code folderError;
    // A folder error is ignored here: if the folder is missing, the open below fails and reports
    // why.
    std::filesystem::create_directories(lockFile.parent_path(), folderError);
    // O_CLOEXEC keeps programs Plumo starts from inheriting the descriptor, and with it the lock.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // The open's own error says more than the folder's (which may have existed).
        result.reason = std::strerror(errno);
        return result;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        // EWOULDBLOCK under LOCK_NB means another descriptor holds the lock; reason then stays
        // empty.
        if (error == EWOULDBLOCK) {
            result.outcome = LockAcquisition::Outcome::heldByAnother;
        } else {
            result.reason = std::strerror(error);
        }
        return result;
    }
    result.outcome = LockAcquisition::Outcome::acquired;
    result.lock = SingleInstanceLock(fd);
    return result;
}

std::filesystem::path SingleInstanceLock::standardLocation() {
    return JsonFileDefaults::standardLocation().parent_path() / "plumo.lock";
}

std::string SingleInstanceLock::failureMessage(const LockAcquisition& failed) {
    return "Plumo can't start: the lock file " + failed.path.string() + " can't be created or locked (" +
           failed.reason + ").";
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor first releases any lock it held before this object takes the
        // other's.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace plumo

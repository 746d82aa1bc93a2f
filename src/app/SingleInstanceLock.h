#pragma once

#include <filesystem>
#include <optional>

namespace plumo {

// Keeps a second Plumo of the same user from writing the same settings and
// history files: an exclusive flock on a lock file, held while the object
// lives. The kernel drops the lock when the process ends, however it ends, so a
// crashed run never blocks the next one.
class SingleInstanceLock {
  public:
    // None when another process holds the lock (or the lock file cannot be made).
    static std::optional<SingleInstanceLock> acquire(const std::filesystem::path& lockFile);
    // The lock file beside the settings: $XDG_CONFIG_HOME/plumo/plumo.lock.
    static std::filesystem::path standardLocation();

    SingleInstanceLock(SingleInstanceLock&& other) noexcept;
    SingleInstanceLock& operator=(SingleInstanceLock&& other) noexcept;
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    ~SingleInstanceLock();

  private:
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace plumo

#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace plumo {

struct LockAcquisition;

// Keeps a second Plumo of the same user from writing the same settings and
// history files: an exclusive flock on a lock file, held while the object
// lives. The kernel drops the lock when the process ends, however it ends, so a
// crashed run never blocks the next one.
class SingleInstanceLock {
  public:
    // Another Plumo holding the lock is told apart from a lock file that cannot
    // be made or locked at all (a folder that is not writable, a full disk).
    static LockAcquisition acquire(const std::filesystem::path& lockFile);
    // The lock file beside the settings: $XDG_CONFIG_HOME/plumo/plumo.lock.
    static std::filesystem::path standardLocation();

    // The line that tells the user why Plumo did not start after a failed acquire.
    static std::string failureMessage(const LockAcquisition& failed);

    SingleInstanceLock(SingleInstanceLock&& other) noexcept;
    SingleInstanceLock& operator=(SingleInstanceLock&& other) noexcept;
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    ~SingleInstanceLock();

  private:
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// What trying to take the lock gave.
struct LockAcquisition {
    enum class Outcome { acquired, heldByAnother, failed };
    Outcome outcome = Outcome::failed;
    std::optional<SingleInstanceLock> lock;  // set when acquired
    std::filesystem::path path;              // the lock file asked for
    std::string reason;                      // the system's words when failed
};

}  // namespace plumo

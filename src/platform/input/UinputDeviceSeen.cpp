#include "platform/input/UinputDeviceSeen.h"

#include <unistd.h>

#include <system_error>

namespace plumo {

namespace fs = std::filesystem;

UinputDeviceSeen::UinputDeviceSeen(std::string sysname, std::chrono::steady_clock::time_point created,
                                   Roots roots)
    : sysname_(std::move(sysname)), created_(created), roots_(std::move(roots)) {}

bool UinputDeviceSeen::check(std::chrono::steady_clock::time_point now) {
    if (seen_)
        return true;
    if (now - created_ >= settle) {
        seen_ = true;
        return true;
    }
    if (sysname_.empty())
        return false;
    if (const auto node = eventNodeOf(roots_.sys, sysname_))
        seen_ = heldOpenByAnother(roots_.proc, roots_.dev / *node, ::getpid());
    return seen_;
}

std::optional<std::string> UinputDeviceSeen::eventNodeOf(const fs::path& sys, const std::string& sysname) {
    // A kernel name is one path component; anything else is not looked up.
    if (sysname.empty() || sysname.find('/') != std::string::npos || sysname == "." || sysname == "..")
        return std::nullopt;
    std::error_code error;
    for (fs::directory_iterator entry(sys / "devices/virtual/input" / sysname, error), end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.rfind("event", 0) == 0 && name.size() > 5)
            return name;
    }
    return std::nullopt;
}

bool UinputDeviceSeen::heldOpenByAnother(const fs::path& proc, const fs::path& node, pid_t self) {
    std::error_code error;
    const std::string own = std::to_string(self);
    for (fs::directory_iterator process(proc, error), end; !error && process != end;
         process.increment(error)) {
        const std::string pid = process->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == own)
            continue;
        // Another user's process, or one that ended meanwhile, cannot be read: skipped.
        std::error_code fdError;
        for (fs::directory_iterator fd(process->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            std::error_code linkError;
            if (fs::read_symlink(fd->path(), linkError) == node && !linkError)
                return true;
        }
    }
    return false;
}

}  // namespace plumo

/*
 * Replaces a file through a hidden temporary file beside it, and recognizes the names such
 * temporaries take. temporaryNamePattern and isTemporaryNameOf build the same prefix, so every
 * name that mkstemp makes from the pattern passes the check. The write steps are to write, chmod
 * and fsync, rename, then fsync the folder, and any failure once the temporary exists unlinks it.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace plumo {
namespace {

Error errnoError(const std::string& what, const std::filesystem::path& path) {
    return Error::make(what + " " + path.string() + ": " + std::strerror(errno));
}

constexpr std::string_view temporaryMark = ".plumo-tmp-";
constexpr std::size_t randomLength = 6;

}  // namespace

std::string temporaryNamePattern(const std::filesystem::path& path) {
    return "." + path.filename().string() + std::string(temporaryMark) + std::string(randomLength, 'X');
}

bool isTemporaryNameOf(const std::filesystem::path& path, std::string_view name) {
    const std::string prefix = "." + path.filename().string() + std::string(temporaryMark);
    // For notes.json the prefix is ".notes.json.plumo-tmp-", and the name must be exactly that
    // plus six characters.
    if (name.size() != prefix.size() + randomLength || !name.starts_with(prefix))
        return false;
    for (char c : name.substr(prefix.size())) {
        // Cast to unsigned char, since isalnum on a negative char is undefined.
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return Error::make("Couldn't create " + path.parent_path().string() + ": " + ec.message());

    std::string temp = (path.parent_path() / temporaryNamePattern(path)).string();
    // mkstemp rewrites the trailing XXXXXX inside the string itself, so temp must stay mutable and
    // later names the real file.
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return errnoError("Couldn't create a temporary file for", path);

    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // Built before close and unlink, which may change errno.
            auto error = errnoError("Couldn't write", temp);
            ::close(fd);
            ::unlink(temp.c_str());
            return error;
        }
        // A short write moves the pointer on and loops for the rest.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // The data must be on disk before the rename makes this file the visible one.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
        auto error = errnoError("Couldn't flush", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return error;
    }
    ::close(fd);
    // If the rename fails, the old file at path stays untouched.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto error = errnoError("Couldn't replace", path);
        ::unlink(temp.c_str());
        return error;
    }
    // Flushing the folder makes the rename durable, but a folder that fails to open still returns
    // success.
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace plumo

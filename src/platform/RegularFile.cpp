/*
 * Reads a file whole with POSIX calls. It opens without blocking, checks the type and size with
 * fstat on that same descriptor, and then reads 64 KiB chunks, counting them against the limit.
 * Every error after the open goes through fail, which closes the descriptor.
 */
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plumo {

std::variant<std::string, FileReadError> readRegularFile(const std::filesystem::path& file,
                                                         std::uint64_t limit) {
    using Kind = FileReadError::Kind;
    // Non-blocking, so that opening a pipe does not wait for a writer.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return FileReadError{errno == ENOENT ? Kind::missing : Kind::unreadable, std::strerror(errno)};
    auto fail = [fd](Kind kind, std::string reason) {
        ::close(fd);
        return FileReadError{kind, std::move(reason)};
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(Kind::unreadable, std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        return fail(Kind::notRegular, "it is a folder");
    if (!S_ISREG(info.st_mode))
        return fail(Kind::notRegular, "it is not a regular file");
    // This early rejection rests on fstat's size. The loop below still catches growth that happens
    // after it.
    if (static_cast<std::uint64_t>(info.st_size) > limit)
        return fail(Kind::tooLarge, std::to_string(info.st_size) + " bytes");

    std::string text;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(Kind::unreadable, std::strerror(errno));
        if (n == 0)
            break;
        // Example: with limit 100 and 90 bytes held, a read of 20 makes 110 and fails, so the text
        // never exceeds the limit.
        if (text.size() + static_cast<std::size_t>(n) > limit)
            return fail(Kind::tooLarge, "it grew past " + std::to_string(limit) + " bytes");
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace plumo

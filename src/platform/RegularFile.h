#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace plumo {

// Why a whole-file read failed. `reason` is a short phrase for a message
// ("it is a folder", or the system's text for the error).
struct FileReadError {
    enum class Kind { missing, notRegular, tooLarge, unreadable };
    Kind kind;
    std::string reason;
};

// Reads a regular file whole. It never waits on a pipe or a device, and refuses a
// file larger than `limit` bytes, also one that grows while it is read. A link is
// followed.
std::variant<std::string, FileReadError> readRegularFile(const std::filesystem::path& file,
                                                         std::uint64_t limit);

}  // namespace plumo

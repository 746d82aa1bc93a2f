/*
 * Finds the program's read-only resources: it resolves the running program through /proc/self/exe
 * and looks for a share/plumo folder one level above the program's folder. resourcePath joins name
 * and extension inside that folder.
 */
#include "platform/files/Resources.h"

#include <string>

namespace plumo {

std::optional<std::filesystem::path> resourceFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    // For example, /usr/bin/plumo gives /usr/share/plumo.
    auto folder = exe.parent_path().parent_path() / "share" / "plumo";
    if (!std::filesystem::is_directory(folder, ec))
        return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> resourcePath(std::string_view name, std::string_view extension) {
    auto folder = resourceFolder();
    if (!folder)
        return std::nullopt;
    auto path = *folder / (std::string(name) + "." + std::string(extension));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return std::nullopt;
    return path;
}

}  // namespace plumo

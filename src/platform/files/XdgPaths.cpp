/*
 * Resolves the user's configuration folder from the environment, falling back to HOME and then to
 * the current folder.
 */
#include "platform/files/XdgPaths.h"

#include <cstdlib>

namespace plumo {

std::filesystem::path xdgConfigHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return config;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : ".") / ".config";
}

}  // namespace plumo

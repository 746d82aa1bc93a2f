#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace plumo {

// The resource folder: share/plumo beside the program (bin/../share/plumo),
// in a build tree and in an installation alike. None when it cannot be found.
std::optional<std::filesystem::path> resourceFolder();

// A resource inside the resource folder, such as ("Models", "bundle"): the path
// when it exists, else none.
std::optional<std::filesystem::path> resourcePath(std::string_view name, std::string_view extension);

}  // namespace plumo

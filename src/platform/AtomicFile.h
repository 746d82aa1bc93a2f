#pragma once

#include "platform/Error.h"

#include <filesystem>
#include <string_view>

namespace plumo {

// Replaces `path` with `contents` so that a crash or power cut leaves either the
// old file or the new one, never a mix: a temporary file beside it, fsync, rename,
// fsync of the folder. Creates missing parent folders.
Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view contents);

}  // namespace plumo

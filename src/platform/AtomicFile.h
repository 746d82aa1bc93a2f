#pragma once

#include "platform/Error.h"

#include <filesystem>
#include <string_view>

namespace plumo {

// Replaces `path` with `contents` so that a crash or power cut leaves either the
// old file or the new one, never a mix: a temporary file beside it, fsync, rename,
// fsync of the folder. Creates missing parent folders.
//
// The temporary file is ".<name>.plumo-tmp-XXXXXX" (six random letters or digits):
// hidden, and a name nobody else gives a file, so that what an interrupted write
// left can be told apart from the user's own files and removed.
Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view contents);

// The temporary name of a write to `path` (above) with its six random characters as X.
std::string temporaryNamePattern(const std::filesystem::path& path);
// Whether `name`, a file name in the folder of `path`, is one that a write to `path` makes.
bool isTemporaryNameOf(const std::filesystem::path& path, std::string_view name);

}  // namespace plumo

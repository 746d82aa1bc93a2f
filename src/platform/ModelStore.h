#pragma once

#include <filesystem>
#include <string_view>

namespace plumo::model_store {

// Where downloaded speech models live below the user's Documents folder:
// <Documents>/huggingface/models/openai/whisper/<identifier>, with the download
// metadata in <root>/.cache/huggingface/download/<identifier>.
inline constexpr std::string_view hubFolder = "huggingface";
inline constexpr std::string_view repositoryOwner = "openai";
inline constexpr std::string_view repository = "whisper";

inline std::filesystem::path root(const std::filesystem::path& documents) {
    return documents / hubFolder / "models" / repositoryOwner / repository;
}
inline std::filesystem::path modelFolder(const std::filesystem::path& storeRoot,
                                         std::string_view identifier) {
    return storeRoot / identifier;
}
inline std::filesystem::path metadataFolder(const std::filesystem::path& storeRoot,
                                            std::string_view identifier) {
    return storeRoot / ".cache" / hubFolder / "download" / identifier;
}
// An identifier is usable as a folder name only when it is one plain path
// component: not empty, not "." or "..", no "/" and no NUL.
inline bool isPlainIdentifier(std::string_view identifier) {
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find('/') == std::string_view::npos && identifier.find('\0') == std::string_view::npos;
}

}  // namespace plumo::model_store

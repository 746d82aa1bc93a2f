#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumo {

// A model on disk, as the Settings page lists it.
struct DownloadedModel {
    std::string name;
    std::int64_t sizeBytes = 0;
    bool isBundled = false;
    bool operator==(const DownloadedModel&) const = default;
};

// The models on disk: the one the application ships (inside its resources) and
// those downloaded into the model store below the Documents folder. Finds their
// folders, lists them and deletes them; loading is the transcription manager's.
// Reads and writes the file system only when asked. Main thread only.
class ModelLibrary {
  public:
    using DocumentsFolder = std::function<std::optional<std::filesystem::path>()>;
    using ResourcePath = std::function<std::optional<std::filesystem::path>(std::string_view name,
                                                                            std::string_view extension)>;

    ModelLibrary(std::string shippedName, DocumentsFolder documentsFolder, ResourcePath resourcePath);

    // The shipped copy of `name`, when it is the shipped model and the application has it.
    std::optional<std::filesystem::path> shippedFolder(std::string_view name) const;
    // The store's folder of `name`, when it is a plain identifier and the folder exists.
    std::optional<std::filesystem::path> downloadedFolder(std::string_view name) const;
    // A model of the catalogue, or one whose folder is in the store (or shipped).
    bool isKnownModel(std::string_view name) const;
    // The model store's root; none without a Documents folder.
    std::optional<std::filesystem::path> storeRoot() const;

    // The shipped model first, then the store's models by name; hidden folders left out.
    std::vector<DownloadedModel> list() const;
    // Deletes the store's copy of `name` and its download metadata; the shipped copy stays.
    void remove(const std::string& name) const;

    // Bytes of the regular files below `folder`, links not followed, hidden folders not entered.
    static std::int64_t directorySize(const std::filesystem::path& folder);

  private:
    std::string shippedName_;
    DocumentsFolder documentsFolder_;
    ResourcePath resourceURL_;
};

}  // namespace plumo

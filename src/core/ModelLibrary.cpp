/*
 * Finds, sizes, lists and deletes model folders in two places: the shipped model inside the
 * resource named "Models" with extension "bundle", and the store below the Documents folder. Both
 * places come from callbacks asked anew on every call, so nothing is cached and a folder that
 * vanishes simply stops appearing.
 */
#include "core/ModelLibrary.h"

#include "core/ModelCatalog.h"

#include "platform/ModelStore.h"

#include <algorithm>
#include <utility>

namespace plumo {
namespace fs = std::filesystem;

namespace {

// A leading dot marks hidden entries such as ".cache"; listing and sizing both skip them.
bool isHidden(const fs::path& path) {
    return path.filename().string().starts_with('.');
}

}  // namespace

ModelLibrary::ModelLibrary(std::string shippedName, DocumentsFolder documentsFolder,
                           ResourcePath resourcePath)
    : shippedName_(std::move(shippedName)),
      documentsFolder_(std::move(documentsFolder)),
      resourceURL_(std::move(resourcePath)) {}

std::vector<DownloadedModel> ModelLibrary::list() const {
    std::vector<DownloadedModel> models;
    // Looked up once, both to add the shipped entry and to skip the store's folder of the same
    // name.
    const auto shipped = shippedFolder(shippedName_);
    if (shipped)
        models.push_back({shippedName_, directorySize(*shipped), true});

    // Without a Documents folder only the shipped model, if any, is listed.
    if (auto root = storeRoot()) {
        std::error_code ec;
        // A store root that does not exist yet (nothing downloaded) lists nothing.
        for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::directory_entry& child = *it;
            std::error_code statusError;
            // An entry whose status cannot be read counts as no directory; plain files in the root
            // are skipped too.
            if (!child.is_directory(statusError))
                continue;
            if (isHidden(child.path()))
                continue;
            std::string name = child.path().filename().string();
            // Where the application ships the model, that copy is the one listed (and
            // the one loaded); without it, the store's copy is an ordinary download.
            if (name == shippedName_ && shipped)
                continue;
            models.push_back({std::move(name), directorySize(child.path()), false});
        }
    }

    // Bundled before downloaded, then by name; downloaded "small", bundled "tiny.en" and
    // downloaded "base" become tiny.en, base, small.
    std::stable_sort(models.begin(), models.end(), [](const DownloadedModel& a, const DownloadedModel& b) {
        if (a.isBundled != b.isBundled)
            return a.isBundled;
        return a.name < b.name;  // byte order of UTF-8 is code-point order
    });
    return models;
}

void ModelLibrary::remove(const std::string& name) const {
    auto root = storeRoot();
    // Nothing happens without a store root or for a name that fails the identifier check; errors
    // are ignored, and a missing folder is no error.
    if (root && model_store::isPlainIdentifier(name)) {
        std::error_code ignored;
        fs::remove_all(model_store::modelFolder(*root, name), ignored);
        fs::remove_all(model_store::metadataFolder(*root, name), ignored);
    }
}

std::optional<fs::path> ModelLibrary::shippedFolder(std::string_view name) const {
    // Any other name returns none without touching the disk, such as "openai_whisper-base" when
    // another model ships.
    if (name != shippedName_)
        return std::nullopt;
    auto bundle = resourceURL_("Models", "bundle");
    if (!bundle)
        return std::nullopt;
    fs::path folder = *bundle / name;
    std::error_code ec;
    if (!fs::exists(folder, ec))
        return std::nullopt;
    return folder;
}

std::optional<fs::path> ModelLibrary::downloadedFolder(std::string_view name) const {
    if (!model_store::isPlainIdentifier(name))
        return std::nullopt;
    auto root = storeRoot();
    if (!root)
        return std::nullopt;
    fs::path folder = model_store::modelFolder(*root, name);
    std::error_code ec;
    // A regular file under that name is not a model folder.
    if (!fs::is_directory(folder, ec))
        return std::nullopt;
    return folder;
}

bool ModelLibrary::isKnownModel(std::string_view name) const {
    // Catalogue rows are checked first without disk access; names outside the catalogue count only
    // when their folder exists.
    return findCatalogModel(name) != nullptr || shippedFolder(name) || downloadedFolder(name);
}

std::optional<fs::path> ModelLibrary::storeRoot() const {
    auto documents = documentsFolder_();
    if (!documents)
        return std::nullopt;
    return model_store::root(*documents);
}

std::int64_t ModelLibrary::directorySize(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // A missing or unopenable folder measures 0; an error mid-walk stops it and keeps the partial
    // total.
    if (ec)
        return 0;
    std::int64_t total = 0;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const fs::directory_entry& item = *it;
        if (isHidden(item.path())) {
            // Hidden folders (the download metadata below ".cache") are not entered.
            it.disable_recursion_pending();
            continue;
        }
        std::error_code itemError;
        // The item itself, not what a link points at.
        auto status = item.symlink_status(itemError);
        if (itemError || !fs::is_regular_file(status))
            continue;
        auto size = item.file_size(itemError);
        if (itemError)
            continue;
        total += static_cast<std::int64_t>(size);
    }
    return total;
}

}  // namespace plumo

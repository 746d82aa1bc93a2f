/*
 * Gives the manager's model calls their bodies by passing them on: loading, switching and retrying
 * go to the model loader, while folders, sizes and deletion go to the model library. The three
 * loader calls and deleteModel first assert that they run on the main thread. Display names come
 * from the model catalog, and the current model name is written to user defaults under one key.
 */
#include "core/TranscriptionManager.h"

#include "core/ModelCatalog.h"

#include "platform/UserDefaults.h"

#include <utility>

namespace plumo {
namespace fs = std::filesystem;

namespace {
// The user-defaults key that persistCurrentModelName writes the current model name under.
constexpr std::string_view modelNameKey = "whisperModelName";
}

Task TranscriptionManager::loadModel() {
    assertMainThread(deps_.scheduler);
    return modelLoader_.load();
}

Task TranscriptionManager::switchModel(std::string name) {
    assertMainThread(deps_.scheduler);
    return modelLoader_.switchTo(std::move(name));
}

Task TranscriptionManager::tryModelAgain() {
    assertMainThread(deps_.scheduler);
    return modelLoader_.retry();
}

void TranscriptionManager::refreshDownloadedModels() {
    modelLoader_.refreshDownloaded();
}

void TranscriptionManager::deleteModel(const std::string& name) {
    assertMainThread(deps_.scheduler);
    library_.remove(name);
    // Refreshed after the removal, so the downloaded list no longer holds the deleted model.
    refreshDownloadedModels();
}

std::string TranscriptionManager::modelDisplayName(std::string_view identifier) {
    const CatalogModel* model = findCatalogModel(identifier);
    // An identifier missing from the catalog is shown exactly as given.
    return std::string(model ? model->displayName : identifier);
}

std::optional<fs::path> TranscriptionManager::shippedModelPath(std::string_view name) const {
    return library_.shippedFolder(name);
}

std::optional<fs::path> TranscriptionManager::downloadedModelPath(std::string_view name) const {
    return library_.downloadedFolder(name);
}

std::optional<fs::path> TranscriptionManager::modelsDownloadFolder() const {
    return library_.storeRoot();
}

std::int64_t TranscriptionManager::directorySize(const fs::path& folder) {
    return ModelLibrary::directorySize(folder);
}

void TranscriptionManager::persistCurrentModelName() {
    deps_.defaults.setString(modelNameKey, currentModelName());
}

}  // namespace plumo

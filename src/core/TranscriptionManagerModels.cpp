#include "core/TranscriptionManager.h"

namespace plumo {

Task TranscriptionManager::loadModel() { co_return; }
Task TranscriptionManager::switchModel(std::string) { co_return; }
void TranscriptionManager::refreshDownloadedModels() {}
void TranscriptionManager::deleteModel(const std::string&) {}
std::string TranscriptionManager::modelDisplayName(std::string_view identifier) { return std::string(identifier); }
std::optional<std::filesystem::path> TranscriptionManager::shippedModelURL(std::string_view) const { return {}; }
std::optional<std::filesystem::path> TranscriptionManager::downloadedModelURL(std::string_view) const { return {}; }
std::optional<std::filesystem::path> TranscriptionManager::modelsDownloadFolder() const { return {}; }
std::int64_t TranscriptionManager::directorySize(const std::filesystem::path&) { return 0; }
void TranscriptionManager::persistCurrentModelName() {}

}  // namespace plumo

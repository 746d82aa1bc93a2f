#include "core/TranscriptionManager.h"

#include "core/ModelCatalog.h"

#include "platform/Log.h"
#include "platform/ModelStore.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <utility>

namespace plumo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view modelNameKey = "whisperModelName";

// An identifier that is not one plain folder name never reaches the file system
// or the model hub; its load fails like any other.
Error unusableIdentifierError(const std::string& name) {
    return Error::make("\"" + name + "\" is not a valid model name.");
}

}  // namespace

Task TranscriptionManager::loadModel() {
    assertMainThread(deps_.scheduler);
    // Only the latest load publishes its outcome: a load overtaken by a switch
    // (or by the fallback) drops what it created, so an older, slower load never
    // replaces the engine or the state of the model now chosen.
    const std::uint64_t generation = ++latestLoad_;
    const auto watch = lifetime_.watch();

    modelState.set(ModelState::loading());

    SpeechEngineConfiguration configuration;
    configuration.model = currentModelName();
    configuration.logLevel = SpeechEngineConfiguration::LogLevel::error;
    configuration.verbose = false;
    configuration.prewarm = true;
    configuration.load = true;
    configuration.backgroundDownloads = false;
    if (auto shipped = shippedModelURL(currentModelName())) {
        configuration.modelFolder = shipped->string();
    } else if (auto downloaded = downloadedModelURL(currentModelName())) {
        configuration.modelFolder = downloaded->string();
    } else {
        configuration.download = true;
    }

    Result<std::shared_ptr<SpeechEngine>> outcome = unusableIdentifierError(configuration.model);
    if (model_store::isPlainIdentifier(configuration.model)) {
        if (configuration.download)
            modelState.set(ModelState::downloading());
        outcome = co_await deps_.speechEngines.create(configuration);
        if (!watch.get() || generation != latestLoad_)
            co_return;
    }

    if (outcome) {
        speechEngine_ = std::move(outcome.value());
        modelState.set(ModelState::ready());
        modelDownloadProgress.set(1.0);
        // A refusal to record while the model was on its way is no longer true.
        if (errorMessage() == std::optional<std::string>(modelNotReadyMessage))
            errorMessage.set(std::nullopt);
        refreshDownloadedModels();
        co_return;
    }

    const Error& error = outcome.error();
    if (currentModelName() != shippedModelName && shippedModelURL(shippedModelName)) {
        systemLog("[Plumo] Model load failed, falling back to bundled: " + error.textualForm());
        currentModelName.set(shippedModelName);
        co_await loadModel();
        co_return;
    }
    modelState.set(ModelState::failed(error.description));
    errorMessage.set("Failed to load Whisper model: " + error.description);
}

Task TranscriptionManager::switchModel(std::string name) {
    assertMainThread(deps_.scheduler);
    // Choosing the current model again does nothing, unless its load failed (a
    // download cut off, say): then choosing it is how the user tries again.
    if (name == currentModelName()) {
        if (modelState().kind != ModelState::Kind::failed)
            co_return;
    } else {
        currentModelName.set(std::move(name));
    }
    speechEngine_.reset();
    co_await loadModel();
}

void TranscriptionManager::refreshDownloadedModels() {
    downloadedModels.set(library_.list());
}

void TranscriptionManager::deleteModel(const std::string& name) {
    assertMainThread(deps_.scheduler);
    library_.remove(name);
    refreshDownloadedModels();
}

std::string TranscriptionManager::modelDisplayName(std::string_view identifier) {
    const CatalogModel* model = findCatalogModel(identifier);
    return std::string(model ? model->displayName : identifier);
}

std::optional<fs::path> TranscriptionManager::shippedModelURL(std::string_view name) const {
    return library_.shippedFolder(name);
}

std::optional<fs::path> TranscriptionManager::downloadedModelURL(std::string_view name) const {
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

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

bool isHidden(const fs::path& path) {
    return path.filename().string().starts_with('.');
}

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
    std::vector<DownloadedModel> models;
    const auto shipped = shippedModelURL(shippedModelName);
    if (shipped)
        models.push_back({shippedModelName, directorySize(*shipped), true});

    if (auto root = modelsDownloadFolder()) {
        std::error_code ec;
        // A store root that does not exist yet (nothing downloaded) lists nothing.
        for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::directory_entry& child = *it;
            std::error_code statusError;
            if (!child.is_directory(statusError))
                continue;
            if (isHidden(child.path()))
                continue;
            std::string name = child.path().filename().string();
            // Where the application ships the model, that copy is the one listed (and
            // the one loaded); without it, the store's copy is an ordinary download.
            if (name == shippedModelName && shipped)
                continue;
            models.push_back({std::move(name), directorySize(child.path()), false});
        }
    }

    std::stable_sort(models.begin(), models.end(), [](const DownloadedModel& a, const DownloadedModel& b) {
        if (a.isBundled != b.isBundled)
            return a.isBundled;
        return a.name < b.name;  // byte order of UTF-8 is code-point order
    });
    downloadedModels.set(std::move(models));
}

void TranscriptionManager::deleteModel(const std::string& name) {
    assertMainThread(deps_.scheduler);
    auto root = modelsDownloadFolder();
    if (root && model_store::isPlainIdentifier(name)) {
        std::error_code ignored;
        fs::remove_all(model_store::modelFolder(*root, name), ignored);
        fs::remove_all(model_store::metadataFolder(*root, name), ignored);
    }
    refreshDownloadedModels();
}

std::string TranscriptionManager::modelDisplayName(std::string_view identifier) {
    const CatalogModel* model = findCatalogModel(identifier);
    return std::string(model ? model->displayName : identifier);
}

std::optional<fs::path> TranscriptionManager::shippedModelURL(std::string_view name) const {
    if (name != shippedModelName)
        return std::nullopt;
    auto bundle = deps_.resourceURL("Models", "bundle");
    if (!bundle)
        return std::nullopt;
    fs::path folder = *bundle / name;
    std::error_code ec;
    if (!fs::exists(folder, ec))
        return std::nullopt;
    return folder;
}

std::optional<fs::path> TranscriptionManager::downloadedModelURL(std::string_view name) const {
    if (!model_store::isPlainIdentifier(name))
        return std::nullopt;
    auto root = modelsDownloadFolder();
    if (!root)
        return std::nullopt;
    fs::path folder = model_store::modelFolder(*root, name);
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return std::nullopt;
    return folder;
}

std::optional<fs::path> TranscriptionManager::modelsDownloadFolder() const {
    auto documents = deps_.documentsFolder();
    if (!documents)
        return std::nullopt;
    return model_store::root(*documents);
}

std::int64_t TranscriptionManager::directorySize(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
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

void TranscriptionManager::persistCurrentModelName() {
    deps_.defaults.setString(modelNameKey, currentModelName());
}

}  // namespace plumo

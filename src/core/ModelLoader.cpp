#include "core/ModelLoader.h"

#include "platform/Log.h"
#include "platform/ModelStore.h"
#include "platform/Scheduler.h"

#include <utility>

namespace plumo {

namespace {

// An identifier that is not one plain folder name never reaches the file system
// or the model hub; its load fails like any other.
Error unusableIdentifierError(const std::string& name) {
    return Error::make("\"" + name + "\" is not a valid model name.");
}

}  // namespace

ModelLoader::ModelLoader(Scheduler& scheduler, SpeechEngineFactory& engines, const ModelLibrary& library,
                         std::string shippedName, Outputs outputs)
    : scheduler_(scheduler),
      engines_(engines),
      library_(library),
      shippedName_(std::move(shippedName)),
      out_(outputs) {}

SpeechEngineConfiguration ModelLoader::configurationFor(const std::string& name) const {
    SpeechEngineConfiguration configuration;
    configuration.model = name;
    configuration.logLevel = SpeechEngineConfiguration::LogLevel::error;
    configuration.verbose = false;
    configuration.prewarm = true;
    configuration.load = true;
    configuration.backgroundDownloads = false;
    if (auto shipped = library_.shippedFolder(name)) {
        configuration.modelFolder = shipped->string();
    } else if (auto downloaded = library_.downloadedFolder(name)) {
        configuration.modelFolder = downloaded->string();
    } else {
        configuration.download = true;
    }
    return configuration;
}

Task ModelLoader::load() {
    assertMainThread(scheduler_);
    // Only the latest load publishes its outcome: a load overtaken by a switch
    // (or by the fallback) drops what it created, so an older, slower load never
    // replaces the engine or the state of the model now chosen.
    const std::uint64_t generation = ++latestLoad_;
    const auto watch = lifetime_.watch();

    out_.state.set(ModelState::loading());

    const SpeechEngineConfiguration configuration = configurationFor(out_.currentName());
    Result<std::shared_ptr<SpeechEngine>> outcome = unusableIdentifierError(configuration.model);
    if (model_store::isPlainIdentifier(configuration.model)) {
        if (configuration.download)
            out_.state.set(ModelState::downloading());
        outcome = co_await engines_.create(configuration);
        if (!watch.get() || generation != latestLoad_)
            co_return;
    }

    if (outcome) {
        engine_ = std::move(outcome.value());
        out_.state.set(ModelState::ready());
        out_.downloadProgress.set(1.0);
        // A refusal to record while the model was on its way is no longer true.
        if (out_.errorMessage() == std::optional<std::string>(notReadyMessage))
            out_.errorMessage.set(std::nullopt);
        refreshDownloaded();
        co_return;
    }

    const Error& error = outcome.error();
    if (out_.currentName() != shippedName_ && library_.shippedFolder(shippedName_)) {
        systemLog("[Plumo] Model load failed, falling back to bundled: " + error.textualForm());
        out_.currentName.set(shippedName_);
        co_await load();
        co_return;
    }
    out_.state.set(ModelState::failed(error.description));
    out_.errorMessage.set("Failed to load Whisper model: " + error.description);
}

Task ModelLoader::switchTo(std::string name) {
    assertMainThread(scheduler_);
    // Choosing the current model again does nothing, unless its load failed (a
    // download cut off, say): then choosing it is how the user tries again.
    if (name == out_.currentName()) {
        if (out_.state().kind != ModelState::Kind::failed)
            co_return;
    } else {
        out_.currentName.set(std::move(name));
    }
    engine_.reset();
    co_await load();
}

void ModelLoader::refreshDownloaded() {
    out_.downloaded.set(library_.list());
}

}  // namespace plumo

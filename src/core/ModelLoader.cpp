#include "core/ModelLoader.h"

#include "platform/Log.h"
#include "platform/ModelStore.h"
#include "platform/Scheduler.h"

#include <mutex>
#include <optional>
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

DownloadProgress ModelLoader::amountReporter(std::uint64_t generation) {
    // The download reports far more often than a view can show: only the latest amount
    // waits for the main thread, in one posted block at a time.
    struct Latest {
        std::mutex mutex;
        std::optional<DownloadAmount> amount;
    };
    auto latest = std::make_shared<Latest>();
    return [latest, generation, &scheduler = scheduler_,
            watch = lifetime_.watch()](const DownloadAmount& amount) {
        {
            std::lock_guard lock(latest->mutex);
            const bool waiting = latest->amount.has_value();
            latest->amount = amount;
            if (waiting)
                return;
        }
        scheduler.post([latest, generation, watch] {
            std::optional<DownloadAmount> shown;
            {
                std::lock_guard lock(latest->mutex);
                shown = std::exchange(latest->amount, std::nullopt);
            }
            ModelLoader* self = watch.get();
            if (!self || !shown || generation != self->latestLoad_ ||
                self->out_.state().kind != ModelState::Kind::downloading)
                return;
            self->out_.downloadAmount.set(*shown);
        });
    };
}

Task ModelLoader::load() {
    assertMainThread(scheduler_);
    // Only the latest load publishes its outcome: a load overtaken by a switch
    // (or by the fallback) drops what it created, so an older, slower load never
    // replaces the engine or the state of the model now chosen.
    const std::uint64_t generation = ++latestLoad_;
    const auto watch = lifetime_.watch();

    out_.state.set(ModelState::loading());

    SpeechEngineConfiguration configuration = configurationFor(out_.currentName());
    Result<std::shared_ptr<SpeechEngine>> outcome = unusableIdentifierError(configuration.model);
    if (model_store::isPlainIdentifier(configuration.model)) {
        if (configuration.download) {
            out_.downloadAmount.set({});
            out_.state.set(ModelState::downloading());
            configuration.downloadProgress = amountReporter(generation);
        }
        outcome = co_await engines_.create(configuration);
        if (!watch.get() || generation != latestLoad_)
            co_return;
    }

    if (outcome) {
        engine_ = std::move(outcome.value());
        out_.state.set(ModelState::ready());
        out_.downloadProgress.set(1.0);
        // A refusal to record while the model was on its way, or the failure of an
        // earlier model, is no longer true.
        if (isProblemOf(out_.problem(), {Problem::Kind::modelNotReady, Problem::Kind::modelFailed}))
            out_.problem.set(std::nullopt);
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
    out_.state.set(ModelState::failed(error.description, downloadFailureOf(error)));
    out_.problem.set(Problem{Problem::Kind::modelFailed, error.description});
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

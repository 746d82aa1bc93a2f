#pragma once

#include "core/ModelLibrary.h"
#include "core/Problem.h"
#include "platform/DownloadFailure.h"
#include "platform/Lifetime.h"
#include "platform/Observable.h"
#include "platform/SpeechEngine.h"
#include "platform/Task.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumo {

class Scheduler;

// Where the chosen model stands, as the popup shows it.
struct ModelState {
    enum class Kind { notLoaded, downloading, loading, ready, failed };
    Kind kind = Kind::notLoaded;
    std::string message;  // only for failed
    // Only for failed, when the model's download failed: why, for what the view offers.
    std::optional<DownloadFailure> downloadFailure;

    static ModelState notLoaded() { return {Kind::notLoaded, {}, {}}; }
    static ModelState downloading() { return {Kind::downloading, {}, {}}; }
    static ModelState loading() { return {Kind::loading, {}, {}}; }
    static ModelState ready() { return {Kind::ready, {}, {}}; }
    static ModelState failed(std::string message, std::optional<DownloadFailure> downloadFailure = {}) {
        return {Kind::failed, std::move(message), downloadFailure};
    }
    bool operator==(const ModelState&) const = default;
};

// The one speech engine slot: loads the chosen model into it (from the shipped
// folder, the store, or by having the engine factory download it), switches it,
// and falls back to the shipped model once when another model fails to load.
//
// It publishes through the owner's values (`Published` members that outlive it):
// the chosen model's name, its state, download progress and amount, the list of
// models on disk, and the problem the error line reports. Loads overlap when the user switches while one
// runs; only the latest one publishes, and a load that ends after the loader is gone touches nothing. Main
// thread only; the engine it hands out may be used from a task for as long as that task holds it.
class ModelLoader {
  public:
    // The owner's published values this loader writes.
    struct Outputs {
        Published<ModelState>& state;
        Published<double>& downloadProgress;
        Published<DownloadAmount>& downloadAmount;  // while the model downloads
        Published<std::string>& currentName;        // the choice; read at every load
        Published<std::vector<DownloadedModel>>& downloaded;
        // A load that succeeds clears a refusal to record while the model was on its
        // way, and the failure of an earlier load; one that fails sets modelFailed.
        Published<std::optional<Problem>>& problem;
    };

    ModelLoader(Scheduler& scheduler, SpeechEngineFactory& engines, const ModelLibrary& library,
                std::string shippedName, Outputs outputs);
    ModelLoader(const ModelLoader&) = delete;
    ModelLoader& operator=(const ModelLoader&) = delete;

    // Loads the current choice into the slot. The task ends when this load and any
    // fallback it starts have ended, or at once when a later load overtakes it.
    Task load();
    // Empties the slot, makes `name` the choice and loads it. Choosing the current
    // model again does nothing, unless its load failed.
    Task switchTo(std::string name);
    // Publishes the models on disk anew.
    void refreshDownloaded();

    // The loaded engine; none while a load runs or after it failed.
    std::shared_ptr<SpeechEngine> engine() const { return engine_; }

  private:
    SpeechEngineConfiguration configurationFor(const std::string& name) const;
    // Publishes the amounts a download reports from its thread, on the main thread,
    // while load number `generation` is the latest.
    DownloadProgress amountReporter(std::uint64_t generation);

    Scheduler& scheduler_;
    SpeechEngineFactory& engines_;
    const ModelLibrary& library_;
    std::string shippedName_;
    Outputs out_;
    std::shared_ptr<SpeechEngine> engine_;
    std::uint64_t latestLoad_ = 0;  // counts loads; only the latest one publishes
    Lifetime<ModelLoader> lifetime_{this};
};

}  // namespace plumo

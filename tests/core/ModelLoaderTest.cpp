// The model loader alone: where a model is loaded from, which load publishes, the
// fallback to the shipped model and switching, on the fake engine factory.
#include "core/ModelLoader.h"
#include "fakes/FakeSpeechEngine.h"
#include "fakes/VirtualScheduler.h"
#include "platform/ModelStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace plumo::test {
namespace {
namespace fs = std::filesystem;

// The shipped model's name. It is passed to both the library and the loader, and it is the name
// the loader falls back to after a failed load.
const std::string shipped = "openai_whisper-tiny.en";

// Builds an engine failure whose description differs from its debug text. The fallback test
// expects the debug text in the log line, printf-style specifiers included, exactly as written
// here.
Error engineError(std::string description) {
    Error error = Error::make(std::move(description));
    error.debugText = "EngineError.modelUnreadable(\"%s %n\")";
    return error;
}

// The values a loader publishes, as its owner keeps them; `names` is every name assigned.
struct Owner : ObservableObject {
    // Each output starts as a loader's owner would hold it before any load: not loaded, no
    // progress, no amount, the shipped name, an empty list and no problem.
    Published<ModelState> state{*this, ModelState::notLoaded()};
    Published<double> progress{*this, 0.0};
    Published<DownloadAmount> amount{*this, {}};
    // Every assignment after construction appends the new name to names, so a test can tell
    // whether the loader changed the choice and to what.
    Published<std::string> currentName{*this, shipped, [this] { names.push_back(currentName()); }};
    Published<std::vector<DownloadedModel>> downloaded{*this, {}};
    Published<std::optional<Problem>> problem{*this, std::nullopt};
    std::vector<std::string> names;
};

// A virtual scheduler drives all asynchronous work. The fake factory records each configuration it
// is given and each engine it creates. It can hold creations until released, and it fails them in
// the order failures are queued.
class ModelLoaderTest : public ::testing::Test {
  protected:
    // The shipped model's folder: resources_/Models.bundle/<shipped>, as the library's resource
    // lookup below resolves it.
    fs::path shippedFolder() const { return resources_ / "Models.bundle" / shipped; }
    fs::path store() const { return model_store::root(documents_.path()); }
    void makeShippedModel(std::size_t bytes = 100) {
        writeFile(shippedFolder() / "model.safetensors", std::string(bytes, 'm'));
    }
    void makeStoreModel(const std::string& name, std::size_t bytes = 10) {
        writeFile(model_store::modelFolder(store(), name) / "model.safetensors", std::string(bytes, 'd'));
    }
    // The owner's choice before the first load, as a stored name would make it.
    void choose(const std::string& name) {
        owner_.currentName.set(name);
        // Clears the name just set, so names holds only what the loader assigns afterwards.
        owner_.names.clear();
    }
    // Every state published from now on.
    std::vector<ModelState>& recordStates() {
        // The subscription is kept in recording_ so it outlives this call. Each state published
        // from here on is appended to states_.
        recording_ = owner_.state.subscribeToChanges([this](const ModelState& s) { states_.push_back(s); });
        return states_;
    }

    VirtualScheduler scheduler_;
    FakeSpeechEngineFactory engines_{scheduler_};
    TempDir documents_;
    TempDir resources_;
    // The documents lookup always answers the temporary folder. The resource lookup answers
    // name.extension under resources_ only while it exists, so removing Models.bundle makes the
    // shipped folder absent.
    ModelLibrary library_{
        shipped, [this]() -> std::optional<fs::path> { return documents_.path(); },
        [this](std::string_view name, std::string_view extension) -> std::optional<fs::path> {
            fs::path path = resources_ / (std::string(name) + "." + std::string(extension));
            if (!fs::exists(path))
                return std::nullopt;
            return path;
        }};
    // Declared before loader_, because the loader is given references to the owner's published
    // values at construction.
    Owner owner_;
    // Held through a unique_ptr so a test can destroy the loader while a creation is held, then
    // build a new one on the same owner.
    std::unique_ptr<ModelLoader> loader_ = std::make_unique<ModelLoader>(
        scheduler_, engines_, library_, shipped,
        ModelLoader::Outputs{owner_.state, owner_.progress, owner_.amount, owner_.currentName,
                             owner_.downloaded, owner_.problem});
    std::vector<ModelState> states_;
    Subscription recording_;
};

TEST_F(ModelLoaderTest, TheShippedFolderThenTheStoreThenADownload) {
    struct Case {
        const char* name;
        std::string model;
        bool shippedPresent;
        std::optional<std::string> storeCopy;
        std::optional<fs::path> expectedFolder;  // none: downloaded
    };
    const Case cases[] = {
        {"the shipped folder wins over a store copy", shipped, true, shipped, shippedFolder()},
        {"a store copy of the shipped model when its folder is missing", shipped, false, shipped,
         store() / shipped},
        {"a downloaded model", "openai_whisper-small", true, "openai_whisper-small",
         store() / "openai_whisper-small"},
        {"a model found nowhere is downloaded", "openai_whisper-base", true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with neither a bundle nor a store; only the copies the case asks for
        // are made.
        fs::remove_all(resources_.path() / "Models.bundle");
        fs::remove_all(store());
        if (c.shippedPresent)
            makeShippedModel();
        if (c.storeCopy)
            makeStoreModel(*c.storeCopy);
        choose(c.model);
        // The factory's records and the recorded states are emptied, so the expectations below see
        // only this case's load.
        engines_.configurations.clear();
        engines_.created.clear();
        states_.clear();
        auto& states = recordStates();

        // The shipped model, when chosen, is always found in the bundle here. Other models come
        // from the store, and a model found nowhere is left for the engine to download.
        Task task = loader_->load();
        scheduler_.runUntilIdle();

        EXPECT_TRUE(task.done());
        ASSERT_EQ(engines_.configurations.size(), 1u);
        const auto& configuration = engines_.configurations[0];
        EXPECT_EQ(configuration.model, c.model);
        EXPECT_EQ(configuration.modelFolder,
                  c.expectedFolder ? std::optional<std::string>(c.expectedFolder->string()) : std::nullopt);
        // The download flag is set exactly when no local folder was found. The model folder is
        // then empty.
        EXPECT_EQ(configuration.download, !c.expectedFolder);
        EXPECT_EQ(configuration.logLevel, SpeechEngineConfiguration::LogLevel::error);
        EXPECT_FALSE(configuration.verbose);
        EXPECT_TRUE(configuration.prewarm);
        EXPECT_TRUE(configuration.load);
        EXPECT_FALSE(configuration.backgroundDownloads);

        std::vector<ModelState> expectedStates{ModelState::loading(), ModelState::ready()};
        // A download adds the downloading state between loading and ready.
        if (!c.expectedFolder)
            expectedStates.insert(expectedStates.begin() + 1, ModelState::downloading());
        EXPECT_EQ(states, expectedStates);
        EXPECT_EQ(loader_->engine(), engines_.created.at(0));
        EXPECT_EQ(owner_.progress(), 1.0);
        EXPECT_EQ(owner_.problem(), std::nullopt);
        // A load that needs no fallback never reassigns the current name.
        EXPECT_TRUE(owner_.names.empty()) << "a load that succeeds keeps the choice";
    }
}

// What a successful load makes untrue goes from the error line: the refusal to record
// while the model was on its way, and the failure of a model given up for this one.
TEST_F(ModelLoaderTest, ASuccessfulLoadRefreshesTheListAndClearsOnlyWhatItMadeUntrue) {
    // cleared marks the problem kinds a successful load removes: the model not being ready, and a
    // failed model. Audio, microphone and settings problems stay.
    const struct {
        Problem line;
        bool cleared;
    } cases[] = {
        {{Problem::Kind::modelNotReady, ""}, true},
        {{Problem::Kind::modelFailed, "The model hub has no file config.json (HTTP 404)."}, true},
        {{Problem::Kind::audioEngineFailed, "busy"}, false},
        {{Problem::Kind::microphoneDenied, ""}, false},
        {{Problem::Kind::settingsFile, "Plumo couldn't save its settings: disk full"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.line.kind));
        // For the kinds that stay, the problem set before the load is expected unchanged
        // afterwards.
        const bool otherError = !c.cleared;
        const Problem& line = c.line;
        makeShippedModel(100);
        // Base has no store copy yet, so the load goes to download.
        choose("openai_whisper-base");
        owner_.problem.set(line);
        // Creations are held, so the store copy can appear after the loader has looked for a local
        // folder, as the engine's own download would make it.
        engines_.holdCreations = true;
        Task task = loader_->load();
        scheduler_.runUntilIdle();
        // The engine's download lands in the store while the creation runs.
        makeStoreModel("openai_whisper-base", 7);
        engines_.releaseAll();
        scheduler_.runUntilIdle();

        // The list is expected to include the 7-byte copy that appeared only during the creation,
        // so it is read again after the load, not before.
        EXPECT_EQ(owner_.downloaded(),
                  (std::vector<DownloadedModel>{{shipped, 100, true}, {"openai_whisper-base", 7, false}}));
        EXPECT_EQ(owner_.problem(), otherError ? std::optional<Problem>(line) : std::nullopt);
        // The store is cleared so the next case starts without base and downloads again.
        fs::remove_all(store());
    }
}

// The download reports from its own thread, far more often than a view shows: the
// latest amount reaches the owner on the main thread, while this download is the
// latest load and the model is still downloading; each download starts from nothing.
TEST_F(ModelLoaderTest, ADownloadsAmountIsPublishedOnTheMainThreadWhileItIsTheLatest) {
    makeShippedModel();
    choose("openai_whisper-base");
    engines_.holdCreations = true;
    // An amount left over from before. The new download is expected to reset it.
    owner_.amount.set({5, 10});
    Task task = loader_->load();
    scheduler_.runUntilIdle();
    ASSERT_EQ(owner_.state(), ModelState::downloading());
    EXPECT_EQ(owner_.amount(), DownloadAmount{}) << "a new download starts from nothing";
    ASSERT_EQ(engines_.configurations.size(), 1u);
    // The progress callback the loader handed to the factory. Only a configuration that downloads
    // carries one.
    const DownloadProgress report = engines_.configurations[0].downloadProgress;
    ASSERT_TRUE(report);

    std::vector<DownloadAmount> published;
    auto watch = owner_.amount.subscribeToChanges([&](const DownloadAmount& a) { published.push_back(a); });
    // Reports a thousand times from another thread. None reaches the owner until the scheduler
    // runs on the test's thread.
    std::thread download([&] {
        for (std::uint64_t bytes = 1; bytes <= 1000; ++bytes) report({bytes * 1000, 1'000'000});
    });
    download.join();
    EXPECT_TRUE(published.empty()) << "nothing is published off the main thread";
    scheduler_.runUntilIdle();
    // A single publication for a thousand reports: only the latest amount, 1,000 × 1,000 =
    // 1,000,000 of 1,000,000, reaches the owner.
    EXPECT_EQ(published, (std::vector<DownloadAmount>{{1'000'000, 1'000'000}}));

    // A switch overtakes it: its late reports change nothing.
    Task other = loader_->switchTo(shipped);
    // Once the switch has started, this report comes from an overtaken load, so the amount stays
    // at its last published value.
    report({1, 2});
    scheduler_.runUntilIdle();
    EXPECT_EQ(owner_.amount(), (DownloadAmount{1'000'000, 1'000'000}));
    engines_.releaseAll();
    scheduler_.runUntilIdle();
    EXPECT_TRUE(task.done() && other.done());
    // A configuration that needs no download reports nothing.
    EXPECT_FALSE(engines_.configurations.back().downloadProgress);
}

TEST_F(ModelLoaderTest, AFailedLoadFallsBackToTheShippedModelOnce) {
    LogCapture log;
    makeShippedModel();
    makeStoreModel("openai_whisper-base");
    choose("openai_whisper-base");
    // One queued failure: the first creation, for base, fails. The second creation, the fallback
    // to the shipped model, succeeds.
    engines_.failures.push_back(engineError("The model could not be read."));
    auto& states = recordStates();

    Task task = loader_->load();
    scheduler_.runUntilIdle();

    EXPECT_TRUE(task.done());
    // The log line carries the failure's debug text, not its description.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"system: [Plumo] Model load failed, falling back to bundled: "
                                        "EngineError.modelUnreadable(\"%s %n\")"}));
    EXPECT_EQ(owner_.currentName(), shipped);
    // The loader assigns the shipped name exactly once, when it falls back.
    EXPECT_EQ(owner_.names, (std::vector<std::string>{shipped}));
    ASSERT_EQ(engines_.configurations.size(), 2u);
    EXPECT_EQ(engines_.configurations[1].modelFolder, shippedFolder().string());
    // One loading state per creation, and no downloading, since both models have local folders.
    EXPECT_EQ(states,
              (std::vector<ModelState>{ModelState::loading(), ModelState::loading(), ModelState::ready()}));
    // Once the fallback succeeds, no problem is reported for the model that failed.
    EXPECT_EQ(owner_.problem(), std::nullopt);
    EXPECT_NE(loader_->engine(), nullptr);
}

// The shipped model failing too ends in the failed state: one fallback, never a loop.
TEST_F(ModelLoaderTest, AFailedLoadWithoutFallbackEndsInTheFailedState) {
    struct Case {
        const char* name;
        bool shippedPresent;
        std::string model;
        int failures;
        std::size_t creations;
    };
    // creations counts the factory calls: one where no fallback is possible, two where the
    // fallback was tried and failed as well.
    const Case cases[] = {
        {"the shipped model itself", true, shipped, 1, 1},
        {"another model while the shipped folder is missing", false, "openai_whisper-base", 1, 1},
        {"another model, then the shipped one", true, "openai_whisper-base", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(resources_.path() / "Models.bundle");
        if (c.shippedPresent)
            makeShippedModel();
        choose(c.model);
        engines_.configurations.clear();
        // Queues one failure per expected creation, so every creation in the case fails.
        for (int i = 0; i < c.failures; ++i)
            engines_.failures.push_back(engineError("The model could not be read."));
        LogCapture log;

        Task task = loader_->load();
        scheduler_.runUntilIdle();

        EXPECT_TRUE(task.done());
        EXPECT_EQ(owner_.state(), ModelState::failed("The model could not be read."));
        EXPECT_EQ(owner_.problem(), (Problem{Problem::Kind::modelFailed, "The model could not be read."}));
        EXPECT_EQ(engines_.configurations.size(), c.creations);
        // The name changes to shipped only when a fallback was attempted. Otherwise the chosen
        // name stays.
        EXPECT_EQ(owner_.currentName(), c.creations == 1 ? c.model : shipped);
        EXPECT_EQ(loader_->engine(), nullptr);
        EXPECT_EQ(owner_.progress(), 0.0);
        // One log line per fallback attempt, so none when only one creation ran.
        EXPECT_EQ(log.lines().size(), c.creations - 1);
    }
}

// A failed download tells the view why, beside the message; any other failure tells no kind.
TEST_F(ModelLoaderTest, AFailedDownloadPublishesItsKind) {
    const std::optional<DownloadFailure> cases[] = {DownloadFailure::notOnHub, DownloadFailure::diskFull,
                                                    std::nullopt};
    for (const auto& kind : cases) {
        SCOPED_TRACE(kind ? static_cast<int>(*kind) : -1);
        choose("openai_whisper-base");  // no shipped folder: no fallback
        engines_.failures.push_back(kind ? downloadError(*kind, "The download failed.", "libcurl error 7")
                                         : engineError("The download failed."));

        Task task = loader_->load();
        scheduler_.runUntilIdle();

        // The failed state carries the download kind, or none for a plain engine error. The
        // problem's detail is the description, not the download error's last text.
        EXPECT_EQ(owner_.state(), ModelState::failed("The download failed.", kind));
        EXPECT_EQ(owner_.problem(), (Problem{Problem::Kind::modelFailed, "The download failed."}));
    }
}

// The name comes from a stored setting: one that is no plain folder name is never
// looked up, never downloaded, and falls back like any failed load.
TEST_F(ModelLoaderTest, AnUnusableIdentifierNeverReachesTheFactory) {
    for (bool shippedPresent : {false, true}) {
        // Two names that climb out of the store and an empty one. None of them is a plain folder
        // name.
        for (std::string name : {std::string(".."), std::string("../../../etc"), std::string()}) {
            SCOPED_TRACE(name + (shippedPresent ? " with a shipped model" : ""));
            fs::remove_all(resources_.path() / "Models.bundle");
            if (shippedPresent)
                makeShippedModel();
            makeStoreModel("openai_whisper-base");
            choose(name);
            engines_.configurations.clear();
            LogCapture log;

            Task task = loader_->load();
            scheduler_.runUntilIdle();

            EXPECT_TRUE(task.done());
            // With no shipped folder, nothing is created. The state and the problem report the
            // same message, and the bad name stays as chosen.
            if (!shippedPresent) {
                EXPECT_TRUE(engines_.configurations.empty());
                EXPECT_EQ(owner_.state().kind, ModelState::Kind::failed);
                ASSERT_TRUE(owner_.problem().has_value());
                EXPECT_EQ(owner_.problem()->kind, Problem::Kind::modelFailed);
                EXPECT_EQ(owner_.problem()->detail, owner_.state().message);
                EXPECT_EQ(owner_.currentName(), name);
            } else {
                ASSERT_EQ(engines_.configurations.size(), 1u);
                EXPECT_EQ(engines_.configurations[0].model, shipped);
                EXPECT_EQ(owner_.currentName(), shipped);
                EXPECT_EQ(owner_.state(), ModelState::ready());
                EXPECT_EQ(log.lines().size(), 1u);
            }
            // The problem is cleared so the next iteration starts without the previous one.
            owner_.problem.set(std::nullopt);
        }
    }
}

TEST_F(ModelLoaderTest, SwitchingToTheCurrentModelDoesNothingUnlessItFailed) {
    makeShippedModel();
    Task first = loader_->load();
    scheduler_.runUntilIdle();
    ASSERT_EQ(owner_.state(), ModelState::ready());
    const auto engine = loader_->engine();

    // Already ready on this model: the switch returns a task that is done at once, with no new
    // creation and the same engine.
    Task same = loader_->switchTo(shipped);
    EXPECT_TRUE(same.done());
    EXPECT_EQ(engines_.configurations.size(), 1u);
    EXPECT_EQ(loader_->engine(), engine);

    // A failed load: choosing the same model again is how the user tries again.
    engines_.failures.push_back(engineError("broken"));
    // The second creation fails, leaving the same model in the failed state.
    Task failing = loader_->load();
    scheduler_.runUntilIdle();
    ASSERT_EQ(owner_.state(), ModelState::failed("broken"));

    // Same name, but failed: the switch loads again. This is the third creation, and it succeeds.
    Task retry = loader_->switchTo(shipped);
    scheduler_.runUntilIdle();

    EXPECT_TRUE(retry.done());
    EXPECT_EQ(owner_.state(), ModelState::ready());
    EXPECT_NE(loader_->engine(), nullptr);
    EXPECT_EQ(engines_.configurations.size(), 3u);
    EXPECT_TRUE(owner_.names.empty()) << "the choice is unchanged";
}

TEST_F(ModelLoaderTest, SwitchingDropsTheEngineChoosesAndLoads) {
    makeShippedModel();
    makeStoreModel("openai_whisper-small");
    Task first = loader_->load();
    scheduler_.runUntilIdle();
    ASSERT_NE(loader_->engine(), nullptr);
    // Holding the creation keeps what the switch does at once visible before any outcome lands.
    engines_.holdCreations = true;

    // Before any creation ends, the switch drops the engine, publishes loading and assigns the new
    // name.
    Task task = loader_->switchTo("openai_whisper-small");

    EXPECT_EQ(loader_->engine(), nullptr);
    EXPECT_EQ(owner_.state(), ModelState::loading());
    EXPECT_EQ(owner_.names, (std::vector<std::string>{"openai_whisper-small"}));
    EXPECT_FALSE(task.done());
    engines_.releaseAll();
    scheduler_.runUntilIdle();
    EXPECT_TRUE(task.done());
    EXPECT_EQ(owner_.state(), ModelState::ready());
    EXPECT_EQ(loader_->engine(), engines_.created.back());
    // Resolved from the store, since only the shipped model has a bundle folder.
    EXPECT_EQ(engines_.configurations.back().modelFolder, (store() / "openai_whisper-small").string());
}

TEST_F(ModelLoaderTest, OnlyTheLatestOfOverlappingLoadsPublishesItsOutcome) {
    makeShippedModel();
    // Runs both orders of completion: the older load ending first, then the newer one first.
    for (bool newestEndsFirst : {false, true}) {
        SCOPED_TRACE(newestEndsFirst);
        choose(shipped);
        engines_.created.clear();
        engines_.holdCreations = true;
        Task first = loader_->load();
        Task task = loader_->switchTo("openai_whisper-base");
        // Both creations are held by the factory, one per load, each with its resolver and
        // outcome.
        ASSERT_EQ(engines_.pending.size(), 2u);

        // The pending creations are moved out and the member cleared, because a moved-from vector
        // is valid but its contents are unspecified.
        auto pending = std::move(engines_.pending);
        engines_.pending.clear();
        if (newestEndsFirst)
            std::swap(pending[0], pending[1]);
        // A drain after each resolution makes the outcomes land one at a time, in the chosen
        // order.
        for (auto& [resolver, outcome] : pending) {
            resolver.resolve(std::move(outcome));
            scheduler_.runUntilIdle();
        }

        EXPECT_TRUE(first.done());
        EXPECT_TRUE(task.done());
        EXPECT_EQ(owner_.currentName(), "openai_whisper-base");
        EXPECT_EQ(owner_.state(), ModelState::ready());
        // The second created engine, the switch's, is kept whichever load ended first.
        EXPECT_EQ(loader_->engine(), engines_.created.at(1));
    }
}

TEST_F(ModelLoaderTest, AnOvertakenLoadThatFailsNeitherFallsBackNorReports) {
    LogCapture log;
    makeShippedModel();
    choose("openai_whisper-base");
    engines_.holdCreations = true;
    // Only the first creation, the overtaken load, fails; the switch's creation succeeds.
    engines_.failures.push_back(engineError("gone"));
    Task first = loader_->load();
    Task task = loader_->switchTo("openai_whisper-small");
    engines_.releaseAll();
    scheduler_.runUntilIdle();

    // The overtaken load's failure neither logs a fallback nor sets a problem.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(owner_.currentName(), "openai_whisper-small");
    EXPECT_EQ(owner_.state(), ModelState::ready());
    EXPECT_EQ(owner_.problem(), std::nullopt);
    // Two creations and no third: the failure of a load that is no longer the latest starts no
    // fallback.
    EXPECT_EQ(engines_.configurations.size(), 2u);
}

// The owner (and with it the loader) may go while a creation runs: its outcome then
// publishes nothing and reaches nothing of the loader.
TEST_F(ModelLoaderTest, ALoadThatEndsAfterTheLoaderIsGoneTouchesNothing) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed" : "created");
        LogCapture log;
        makeShippedModel();
        choose("openai_whisper-base");
        if (fails)
            engines_.failures.push_back(engineError("gone"));
        engines_.holdCreations = true;
        Task task = loader_->load();
        // Base has no local copy, so the held load is in the downloading state when the loader
        // goes.
        ASSERT_EQ(owner_.state(), ModelState::downloading());

        // Destroys the loader while its creation is still held by the factory.
        loader_.reset();
        engines_.releaseAll();
        scheduler_.runUntilIdle();

        EXPECT_TRUE(task.done());
        // The owner keeps what the loader last published. The late outcome, success or failure,
        // changes no output.
        EXPECT_EQ(owner_.state(), ModelState::downloading());
        EXPECT_EQ(owner_.currentName(), "openai_whisper-base");
        EXPECT_EQ(engines_.configurations.size(), 1u);
        EXPECT_TRUE(log.lines().empty());

        // A fresh loader for the next iteration, wired to the same owner's outputs.
        loader_ = std::make_unique<ModelLoader>(
            scheduler_, engines_, library_, shipped,
            ModelLoader::Outputs{owner_.state, owner_.progress, owner_.amount, owner_.currentName,
                                 owner_.downloaded, owner_.problem});
        engines_.configurations.clear();
    }
}

}  // namespace
}  // namespace plumo::test

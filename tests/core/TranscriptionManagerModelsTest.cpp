#include "ManagerHarness.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace plumo::test {
namespace {

namespace fs = std::filesystem;
using ModelState = TranscriptionManager::ModelState;
using DownloadedModel = TranscriptionManager::DownloadedModel;

const std::string shipped = TranscriptionManager::shippedModelName;

// Every modelState the manager publishes from now on.
struct StateRecorder {
    explicit StateRecorder(TranscriptionManager& manager)
        : subscription(
              manager.modelState.subscribeToChanges([this](const ModelState& s) { states.push_back(s); })) {}
    std::vector<ModelState> states;
    Subscription subscription;
};

Error engineError(std::string description) {
    Error error = Error::make(std::move(description));
    error.debugText = "EngineError.modelUnreadable(\"%s %n\")";
    return error;
}

TEST(SpeechModels, TheShippedFolderWinsOverAStoreCopyAndTheCopyIsNeverListed) {
    ManagerHarness h;
    h.makeShippedModel(100);
    h.makeStoreModel(shipped, 10);
    auto& manager = h.start();
    h.scheduler.runUntilIdle();

    ASSERT_EQ(h.speechEngines.configurations.size(), 1u);
    const auto& configuration = h.speechEngines.configurations[0];
    EXPECT_EQ(configuration.model, shipped);
    EXPECT_EQ(configuration.modelFolder, h.shippedModelFolder().string());
    EXPECT_FALSE(configuration.download);
    EXPECT_EQ(configuration.logLevel, SpeechEngineConfiguration::LogLevel::error);
    EXPECT_FALSE(configuration.verbose);
    EXPECT_TRUE(configuration.prewarm);
    EXPECT_TRUE(configuration.load);
    EXPECT_FALSE(configuration.backgroundDownloads);
    EXPECT_EQ(manager.downloadedModels(), (std::vector<DownloadedModel>{{shipped, 100, true}}));
}

// A build without a shipped model downloads it into the store: that copy is then
// an ordinary downloaded model, listed with its size (the one in use, so the
// Settings page keeps it from being deleted).
TEST(SpeechModels, AStoreCopyOfTheShippedModelIsLoadedAndListedWhenTheShippedFolderIsMissing) {
    ManagerHarness h;
    h.makeStoreModel(shipped, 10);
    auto& manager = h.start();
    h.scheduler.runUntilIdle();

    ASSERT_EQ(h.speechEngines.configurations.size(), 1u);
    EXPECT_EQ(h.speechEngines.configurations[0].modelFolder, (h.storeRoot() / shipped).string());
    EXPECT_FALSE(h.speechEngines.configurations[0].download);
    EXPECT_EQ(manager.downloadedModels(), (std::vector<DownloadedModel>{{shipped, 10, false}}));
}

TEST(SpeechModels, AModelFoundNowhereIsDownloaded) {
    ManagerHarness h;
    h.makeShippedModel();
    h.defaults.setString("whisperModelName", "openai_whisper-base");
    auto& manager = h.start();
    StateRecorder recorder(manager);
    h.scheduler.runUntilIdle();

    EXPECT_EQ(recorder.states, (std::vector<ModelState>{ModelState::loading(), ModelState::downloading(),
                                                        ModelState::ready()}));
    ASSERT_EQ(h.speechEngines.configurations.size(), 1u);
    EXPECT_EQ(h.speechEngines.configurations[0].model, "openai_whisper-base");
    EXPECT_EQ(h.speechEngines.configurations[0].modelFolder, std::nullopt);
    EXPECT_TRUE(h.speechEngines.configurations[0].download);
    EXPECT_EQ(manager.speechEngine(), h.speechEngines.created.at(0));
    EXPECT_EQ(manager.modelDownloadProgress(), 1.0);
    EXPECT_EQ(manager.errorMessage(), std::nullopt);
}

TEST(SpeechModels, ASuccessfulLoadRefreshesTheList) {
    ManagerHarness h;
    h.makeShippedModel(100);
    h.defaults.setString("whisperModelName", "openai_whisper-base");
    h.speechEngines.holdCreations = true;
    auto& manager = h.start();
    h.scheduler.runUntilIdle();
    // The engine's download lands in the store while the creation runs.
    h.makeStoreModel("openai_whisper-base", 7);
    h.speechEngines.releaseAll();
    h.scheduler.runUntilIdle();

    EXPECT_EQ(manager.downloadedModels(),
              (std::vector<DownloadedModel>{{shipped, 100, true}, {"openai_whisper-base", 7, false}}));
}

TEST(SpeechModels, AFailedLoadFallsBackToTheShippedModelOnce) {
    LogCapture log;
    ManagerHarness h;
    h.makeShippedModel();
    h.makeStoreModel("openai_whisper-base");
    h.defaults.setString("whisperModelName", "openai_whisper-base");
    h.speechEngines.failures.push_back(engineError("The model could not be read."));
    auto& manager = h.start();
    StateRecorder recorder(manager);
    h.scheduler.runUntilIdle();

    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"system: [Plumo] Model load failed, falling back to bundled: "
                                        "EngineError.modelUnreadable(\"%s %n\")"}));
    EXPECT_EQ(manager.currentModelName(), shipped);
    EXPECT_EQ(h.defaults.stringForKey("whisperModelName"), shipped);
    ASSERT_EQ(h.speechEngines.configurations.size(), 2u);
    EXPECT_EQ(h.speechEngines.configurations[1].modelFolder, h.shippedModelFolder().string());
    EXPECT_EQ(recorder.states,
              (std::vector<ModelState>{ModelState::loading(), ModelState::loading(), ModelState::ready()}));
    EXPECT_EQ(manager.errorMessage(), std::nullopt);
    EXPECT_NE(manager.speechEngine(), nullptr);
}

TEST(SpeechModels, AFailedLoadWithoutFallbackEndsInTheFailedState) {
    struct Case {
        const char* name;
        bool shippedPresent;
        std::string model;
    };
    const Case cases[] = {
        {"the shipped model itself", true, shipped},
        {"another model while the shipped folder is missing", false, "openai_whisper-base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ManagerHarness h;
        if (c.shippedPresent)
            h.makeShippedModel();
        h.defaults.setString("whisperModelName", c.model);
        h.speechEngines.failures.push_back(engineError("The model could not be read."));
        auto& manager = h.start();
        h.scheduler.runUntilIdle();

        EXPECT_EQ(manager.modelState(), ModelState::failed("The model could not be read."));
        EXPECT_EQ(manager.errorMessage(), "Failed to load Whisper model: The model could not be read.");
        EXPECT_EQ(h.speechEngines.configurations.size(), 1u);
        EXPECT_EQ(manager.currentModelName(), c.model);
        EXPECT_EQ(manager.speechEngine(), nullptr);
        EXPECT_EQ(manager.modelDownloadProgress(), 0.0);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(SpeechModels, SwitchingToTheCurrentModelDoesNothingUnlessItFailed) {
    ManagerHarness h;
    h.makeShippedModel();
    auto& manager = h.start();
    h.scheduler.runUntilIdle();
    ASSERT_EQ(manager.modelState(), ModelState::ready());
    Task same = manager.switchModel(shipped);
    EXPECT_TRUE(same.done());
    EXPECT_EQ(h.speechEngines.configurations.size(), 1u);
}

TEST(SpeechModels, ChoosingAModelWhoseLoadFailedTriesAgain) {
    ManagerHarness h;
    h.makeShippedModel();
    h.speechEngines.failures.push_back(engineError("broken"));
    auto& manager = h.start();
    h.scheduler.runUntilIdle();
    ASSERT_EQ(manager.modelState(), ModelState::failed("broken"));
    int writes = h.defaults.writeCount();

    Task task = manager.switchModel(shipped);
    h.scheduler.runUntilIdle();

    EXPECT_TRUE(task.done());
    EXPECT_EQ(manager.modelState(), ModelState::ready());
    EXPECT_NE(manager.speechEngine(), nullptr);
    EXPECT_EQ(h.speechEngines.configurations.size(), 2u);
    EXPECT_EQ(h.defaults.writeCount(), writes) << "the choice is unchanged";
}

TEST(SpeechModels, SwitchingDropsTheEngineStoresTheChoiceAndLoads) {
    ManagerHarness h;
    h.makeShippedModel();
    h.makeStoreModel("openai_whisper-small");
    auto& manager = h.start();
    h.scheduler.runUntilIdle();
    ASSERT_NE(manager.speechEngine(), nullptr);
    h.speechEngines.holdCreations = true;

    Task task = manager.switchModel("openai_whisper-small");

    EXPECT_EQ(manager.speechEngine(), nullptr);
    EXPECT_EQ(manager.modelState(), ModelState::loading());
    EXPECT_EQ(h.defaults.stringForKey("whisperModelName"), "openai_whisper-small");
    EXPECT_FALSE(task.done());
    h.speechEngines.releaseAll();
    h.scheduler.runUntilIdle();
    EXPECT_TRUE(task.done());
    EXPECT_EQ(manager.modelState(), ModelState::ready());
    EXPECT_EQ(manager.speechEngine(), h.speechEngines.created.back());
    EXPECT_EQ(h.speechEngines.configurations.back().modelFolder,
              (h.storeRoot() / "openai_whisper-small").string());
}

TEST(SpeechModels, OnlyTheLatestOfOverlappingLoadsPublishesItsOutcome) {
    for (bool newestEndsFirst : {false, true}) {
        SCOPED_TRACE(newestEndsFirst);
        ManagerHarness h;
        h.makeShippedModel();
        h.speechEngines.holdCreations = true;
        auto& manager = h.start();
        h.scheduler.runUntilIdle();  // the start-up load is now waiting for its engine
        Task task = manager.switchModel("openai_whisper-base");
        ASSERT_EQ(h.speechEngines.pending.size(), 2u);

        auto pending = std::move(h.speechEngines.pending);
        if (newestEndsFirst)
            std::swap(pending[0], pending[1]);
        for (auto& [resolver, outcome] : pending) {
            resolver.resolve(std::move(outcome));
            h.scheduler.runUntilIdle();
        }

        EXPECT_TRUE(task.done());
        EXPECT_EQ(manager.currentModelName(), "openai_whisper-base");
        EXPECT_EQ(manager.modelState(), ModelState::ready());
        EXPECT_EQ(manager.speechEngine(), h.speechEngines.created.at(1));
    }
}

TEST(SpeechModels, AnOvertakenLoadThatFailsNeitherFallsBackNorReports) {
    LogCapture log;
    ManagerHarness h;
    h.makeShippedModel();
    h.defaults.setString("whisperModelName", "openai_whisper-base");
    h.speechEngines.holdCreations = true;
    h.speechEngines.failures.push_back(engineError("gone"));
    auto& manager = h.start();
    h.scheduler.runUntilIdle();
    Task task = manager.switchModel("openai_whisper-small");
    h.speechEngines.releaseAll();
    h.scheduler.runUntilIdle();

    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(manager.currentModelName(), "openai_whisper-small");
    EXPECT_EQ(manager.modelState(), ModelState::ready());
    EXPECT_EQ(manager.errorMessage(), std::nullopt);
    EXPECT_EQ(h.speechEngines.configurations.size(), 2u);
}

TEST(SpeechModels, AnIdentifierThatIsNoPlainFolderNameNeverReachesTheFileSystem) {
    for (std::string name : {std::string(".."), std::string("../../../etc"), std::string()}) {
        SCOPED_TRACE(name);
        LogCapture log;
        ManagerHarness h;
        h.makeStoreModel("openai_whisper-base");
        h.defaults.setString("whisperModelName", name);
        auto& manager = h.start();
        EXPECT_EQ(manager.downloadedModelURL(name), std::nullopt);
        h.scheduler.runUntilIdle();

        // Not found, never downloaded: the load fails (no shipped folder here to fall back to).
        EXPECT_TRUE(h.speechEngines.configurations.empty());
        EXPECT_EQ(manager.modelState().kind, ModelState::Kind::failed);
        ASSERT_TRUE(manager.errorMessage().has_value());
        EXPECT_TRUE(manager.errorMessage()->starts_with("Failed to load Whisper model: "));

        manager.deleteModel(name);
        EXPECT_TRUE(fs::is_directory(h.storeRoot() / "openai_whisper-base"));
    }
}

TEST(SpeechModels, AnUnusableStoredIdentifierFallsBackToTheShippedModel) {
    LogCapture log;
    ManagerHarness h;
    h.makeShippedModel();
    h.defaults.setString("whisperModelName", "../escape");
    auto& manager = h.start();
    h.scheduler.runUntilIdle();

    ASSERT_EQ(h.speechEngines.configurations.size(), 1u);
    EXPECT_EQ(h.speechEngines.configurations[0].model, shipped);
    EXPECT_EQ(manager.currentModelName(), shipped);
    EXPECT_EQ(manager.modelState(), ModelState::ready());
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(SpeechModels, TheListHoldsTheShippedModelThenEveryStoreFolderByName) {
    ManagerHarness h;
    h.makeShippedModel(100);
    h.makeStoreModel("openai_whisper-small", 5);
    h.makeStoreModel("openai_whisper-base", 10);
    h.makeStoreModel("Zed", 1);  // upper case sorts before lower case in code-point order
    fs::create_directories(h.storeRoot() / "empty-folder");
    writeFile(h.storeRoot() / ".hidden" / "weights.bin", "xxxx");
    writeFile(h.storeRoot() / "notes.txt", "not a model");
    auto& manager = h.start();

    EXPECT_EQ(manager.downloadedModels(), (std::vector<DownloadedModel>{
                                              {shipped, 100, true},
                                              {"Zed", 1, false},
                                              {"empty-folder", 0, false},
                                              {"openai_whisper-base", 10, false},
                                              {"openai_whisper-small", 5, false},
                                          }));
}

TEST(SpeechModels, WithoutAStoreTheListHoldsOnlyTheShippedModel) {
    for (bool hasShipped : {true, false}) {
        SCOPED_TRACE(hasShipped);
        ManagerHarness h;
        if (hasShipped)
            h.makeShippedModel(42);
        auto& manager = h.start();
        EXPECT_FALSE(fs::exists(h.storeRoot()));
        std::vector<DownloadedModel> expected;
        if (hasShipped)
            expected.push_back({shipped, 42, true});
        EXPECT_EQ(manager.downloadedModels(), expected);
    }
}

TEST(SpeechModels, DirectorySizeCountsRegularFilesOutsideHiddenItems) {
    TempDir dir;
    writeFile(dir / "a.bin", std::string(3, 'a'));
    writeFile(dir / "nested" / "deeper" / "b.bin", std::string(5, 'b'));
    writeFile(dir / ".hidden-file", std::string(7, 'h'));
    writeFile(dir / ".cache" / "huggingface" / "download" / "c.metadata", std::string(11, 'c'));
    writeFile(dir / "nested" / ".partial" / "d.bin", std::string(13, 'd'));
    EXPECT_EQ(TranscriptionManager::directorySize(dir.path()), 8);

    TempDir onlyHidden;
    writeFile(onlyHidden / ".cache" / "x", std::string(100, 'x'));
    writeFile(onlyHidden / ".DS_Store", std::string(100, 'x'));
    EXPECT_EQ(TranscriptionManager::directorySize(onlyHidden.path()), 0);

    EXPECT_EQ(TranscriptionManager::directorySize(dir / "missing"), 0);
}

TEST(SpeechModels, DeletingRemovesTheFolderAndItsMetadataAndRepublishes) {
    ManagerHarness h;
    h.makeStoreModel("openai_whisper-base");
    h.makeStoreModel("openai_whisper-small");
    auto& manager = h.start();
    int publications = 0;
    Subscription counter = manager.downloadedModels.subscribeToChanges([&](const auto&) { ++publications; });

    manager.deleteModel("openai_whisper-base");
    EXPECT_FALSE(fs::exists(h.storeRoot() / "openai_whisper-base"));
    EXPECT_FALSE(fs::exists(model_store::metadataFolder(h.storeRoot(), "openai_whisper-base")));
    EXPECT_TRUE(fs::exists(model_store::metadataFolder(h.storeRoot(), "openai_whisper-small")));
    EXPECT_EQ(manager.downloadedModels(),
              (std::vector<DownloadedModel>{{"openai_whisper-small", 10, false}}));

    // Nothing to remove: no error, and the list is published all the same.
    manager.deleteModel("openai_whisper-medium");
    EXPECT_EQ(publications, 2);
    EXPECT_EQ(manager.downloadedModels().size(), 1u);
}

TEST(SpeechModels, DisplayNamesComeFromTheTableElseTheIdentifier) {
    const std::pair<const char*, const char*> cases[] = {
        {"openai_whisper-tiny.en", "Fast (English)"},
        {"openai_whisper-tiny", "Fast (Multilingual)"},
        {"openai_whisper-base.en", "Balanced (English)"},
        {"openai_whisper-base", "Balanced (Multilingual)"},
        {"openai_whisper-small.en", "Accurate (English)"},
        {"openai_whisper-small", "Accurate (Multilingual)"},
        {"openai_whisper-medium.en", "High (English)"},
        {"openai_whisper-medium", "High (Multilingual)"},
        {"openai_whisper-large-v3", "Max (Multilingual)"},
        {"openai_whisper-large-v2", "openai_whisper-large-v2"},
        {"OPENAI_WHISPER-TINY.EN", "OPENAI_WHISPER-TINY.EN"},
    };
    for (const auto& [identifier, display] : cases) {
        EXPECT_EQ(TranscriptionManager::modelDisplayName(identifier), display);
    }
}

}  // namespace
}  // namespace plumo::test

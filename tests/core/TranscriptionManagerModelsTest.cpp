/*
 * Checks how the manager finds speech models, chooses which one to load, lists them with their
 * sizes and deletes them. A model lives either in the shipped folder or as a named folder under a
 * store root. The harness builds both with makeShippedModel and makeStoreModel before start() and
 * records each configuration and engine its fake speech-engine factory is asked for. Loading runs
 * on the scheduler, so tests call runUntilIdle before inspecting configurations, modelState or the
 * stored whisperModelName. The static helpers directorySize and modelDisplayName are tested
 * directly, without a manager.
 */
#include "ManagerHarness.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace plumo::test {
namespace {

namespace fs = std::filesystem;
using ModelState = TranscriptionManager::ModelState;
using DownloadedModel = TranscriptionManager::DownloadedModel;

// The identifier of the bundled model, which is also what the manager falls back to when the
// chosen model cannot be used.
const std::string shipped = TranscriptionManager::shippedModelName;

// Builds an error to inject as a load failure. Its debugText carries printf-style directives, and
// the fallback test expects exactly one log line from it.
Error engineError(std::string description) {
    Error error = Error::make(std::move(description));
    error.debugText = "EngineError.modelUnreadable(\"%s %n\")";
    return error;
}

// When the shipped folder exists, the model is loaded from there without a download, even though
// the store holds a copy with the same name. The list has one entry, flagged as shipped, with the
// shipped size of 100 rather than the copy's 10.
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
    // The store path is the store root joined with the model identifier.
    EXPECT_EQ(h.speechEngines.configurations[0].modelFolder, (h.storeRoot() / shipped).string());
    EXPECT_FALSE(h.speechEngines.configurations[0].download);
    EXPECT_EQ(manager.downloadedModels(), (std::vector<DownloadedModel>{{shipped, 10, false}}));
}

// Loading itself is the model loader's (ModelLoaderTest); here, what the manager
// adds: the choice is stored whenever the loader changes it, and the engine it
// hands out is the loader's.
TEST(SpeechModels, AFallbackAndASwitchStoreTheChoiceARetryDoesNot) {
    {
        SCOPED_TRACE("fallback, then switch");
        // Collects the log lines written while this block runs.
        LogCapture log;
        ManagerHarness h;
        h.makeShippedModel();
        h.makeStoreModel("openai_whisper-base");
        h.makeStoreModel("openai_whisper-small");
        h.defaults.setString("whisperModelName", "openai_whisper-base");
        // The first creation fails, so loading the stored base model falls back to the shipped
        // one, and that fallback is written to defaults.
        h.speechEngines.failures.push_back(engineError("The model could not be read."));
        auto& manager = h.start();
        h.scheduler.runUntilIdle();

        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(manager.currentModelName(), shipped);
        EXPECT_EQ(h.defaults.stringForKey("whisperModelName"), shipped);
        EXPECT_EQ(manager.speechEngine(), h.speechEngines.created.at(0));
        // Holds further creations, so the switch can be observed half done.
        h.speechEngines.holdCreations = true;

        // Before the held creation finishes, the engine is already withdrawn, the state is loading
        // and the new choice is already stored.
        Task task = manager.switchModel("openai_whisper-small");

        EXPECT_EQ(manager.speechEngine(), nullptr);
        EXPECT_EQ(manager.modelState(), ModelState::loading());
        EXPECT_EQ(h.defaults.stringForKey("whisperModelName"), "openai_whisper-small");
        // releaseAll lets the held creation finish; the engine handed out is then the most
        // recently created one.
        h.speechEngines.releaseAll();
        h.scheduler.runUntilIdle();
        EXPECT_TRUE(task.done());
        EXPECT_EQ(manager.modelState(), ModelState::ready());
        EXPECT_EQ(manager.speechEngine(), h.speechEngines.created.back());
    }
    {
        SCOPED_TRACE("retry");
        ManagerHarness h;
        h.makeShippedModel();
        h.speechEngines.failures.push_back(engineError("broken"));
        auto& manager = h.start();
        h.scheduler.runUntilIdle();
        ASSERT_EQ(manager.modelState(), ModelState::failed("broken"));
        // Switching to the model that is already chosen, after its load failed, reloads it without
        // any defaults write.
        int writes = h.defaults.writeCount();

        Task task = manager.switchModel(shipped);
        h.scheduler.runUntilIdle();

        EXPECT_TRUE(task.done());
        EXPECT_EQ(manager.modelState(), ModelState::ready());
        EXPECT_NE(manager.speechEngine(), nullptr);
        EXPECT_EQ(h.defaults.writeCount(), writes) << "the choice is unchanged";
    }
}

// A name that climbs out of the store, and the empty name, give no model path. At load the stored
// name is replaced by the shipped model, and deleting such a name leaves the real store model in
// place.
TEST(SpeechModels, AnIdentifierThatIsNoPlainFolderNameIsNeitherFoundNorDeleted) {
    for (std::string name : {std::string(".."), std::string("../../../etc"), std::string()}) {
        SCOPED_TRACE(name);
        LogCapture log;
        ManagerHarness h;
        h.makeStoreModel("openai_whisper-base");
        h.defaults.setString("whisperModelName", name);
        auto& manager = h.start();
        EXPECT_EQ(manager.downloadedModelPath(name), std::nullopt);
        h.scheduler.runUntilIdle();
        // A stored name that names no model is not taken: the shipped model is loaded.
        EXPECT_EQ(manager.currentModelName(), TranscriptionManager::shippedModelName);
        for (const auto& configuration : h.speechEngines.configurations)
            EXPECT_EQ(configuration.model, TranscriptionManager::shippedModelName);

        manager.deleteModel(name);
        EXPECT_TRUE(fs::is_directory(h.storeRoot() / "openai_whisper-base"));
    }
}

// The shipped model leads, followed by every visible store folder sorted by code point, including
// an empty one with size 0. The hidden folder and the plain file are not listed.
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

// Starting the manager does not create the store root, so with nothing stored the list depends
// only on whether the shipped folder exists.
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

// Only a.bin (3 bytes) and b.bin (5 bytes) count, giving 3 + 5 = 8. Files whose own name starts
// with a dot are skipped, as is everything under a dotted folder at any depth.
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
    // A folder holding only hidden items sums to 0, and a missing path also gives 0.
    EXPECT_EQ(TranscriptionManager::directorySize(onlyHidden.path()), 0);

    EXPECT_EQ(TranscriptionManager::directorySize(dir / "missing"), 0);
}

// Deleting removes the model folder and the metadata folder that model_store::metadataFolder
// derives for it, and leaves the other model's folders intact.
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
    // Each of the two deletions publishes once, including the one that found nothing to remove.
    EXPECT_EQ(publications, 2);
    EXPECT_EQ(manager.downloadedModels().size(), 1u);
}

// The table matches identifiers exactly, case included. An identifier not in the table, such as
// large-v2 or an upper-cased name, is shown unchanged.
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

// A model that is neither shipped nor downloaded is fetched from the model hub at
// start-up, loaded by the real engine, listed, and removed again by deleteModel.

#include "core/ManagerHarness.h"
#include "speech/WhisperEngine.h"
#include "speech/hub/ModelHubClient.h"
#include "support/ModelWriter.h"
#include "support/http/BlockingDownloader.h"
#include "support/http/HttpTestServer.h"

#include <gtest/gtest.h>

namespace plumo::test {
namespace {

// The name the manager stores and lists. The files are served under the separate repository path
// passed to serveModel, so start-up reaches ready only if the client's requests land on those
// routes.
constexpr const char* kModel = "openai_whisper-base";

// Serves every file of a generated model folder under the hub's path layout.
void serveModel(HttpTestServer& hub, const std::filesystem::path& folder, const std::string& repository) {
    // directory_iterator does not recurse, so only the files directly inside the folder get a
    // route.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        hub.route("/" + repository + "/resolve/main/" + name,
                  HttpTestServer::reply(200, readFile(entry.path())));
    }
}

TEST(ModelDownloadAtStartup, FetchesLoadsListsAndDeletesAModelFromTheHub) {
    TempDir source;
    ASSERT_TRUE(writeFixedTextModel(source / "model", " hello world", {}, "en").ok());
    HttpTestServer hub;
    serveModel(hub, source / "model", "openai/whisper-base");

    ManagerHarness h;
    h.defaults.setString("whisperModelName", kModel);
    ModelHubClient::Options options;
    // Points the hub client at the local test server, so the fetch never leaves the machine.
    options.endpoint = hub.baseUrl();
    ModelHubClient client(h.storeRoot(), options);
    // The factory gets the hub client, which is how a model missing from the store is fetched.
    WhisperSpeechEngineFactory engines(h.scheduler, &client);

    auto& manager = h.start(engines);

    std::vector<TranscriptionManager::ModelState::Kind> states;
    // Subscribes before the scheduler runs, so the recorded list starts with the first state. The
    // returned handle is held in watch for the whole test.
    auto watch = manager.modelState.subscribe([&](const auto& state) { states.push_back(state.kind); });
    // Drives the virtual scheduler until start-up ends, with a 60-second cap. A timeout fails the
    // assertion.
    ASSERT_TRUE(h.scheduler.runUntil([&] { return manager.startupTask().done(); }, std::chrono::seconds(60)));

    using Kind = TranscriptionManager::ModelState::Kind;
    // The order requires loading to be reported before downloading, and exactly one ready at the
    // end.
    EXPECT_EQ(states, (std::vector<Kind>{Kind::notLoaded, Kind::loading, Kind::downloading, Kind::ready}));
    EXPECT_FALSE(manager.problem().has_value());
    ASSERT_NE(manager.speechEngine(), nullptr);
    EXPECT_EQ(manager.modelDownloadProgress(), 1.0);

    auto folder = model_store::modelFolder(h.storeRoot(), kModel);
    EXPECT_TRUE(std::filesystem::exists(folder / "model.safetensors"));
    const auto& listed = manager.downloadedModels();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, kModel);
    EXPECT_FALSE(listed[0].isBundled);
    // The listed size must equal the byte total of the served folder, so the stored copy matches
    // the generated files in size.
    EXPECT_EQ(listed[0].sizeBytes, TranscriptionManager::directorySize(source / "model"));

    // deleteModel has to remove both the model folder and its metadata folder, and it also empties
    // the list.
    manager.deleteModel(kModel);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(std::filesystem::exists(model_store::metadataFolder(h.storeRoot(), kModel)));
    EXPECT_TRUE(manager.downloadedModels().empty());
}

// Switching back to the shipped model while another model downloads loads it at
// once; the download's load, overtaken, changes nothing when it ends.
TEST(ModelDownloadAtStartup, SwitchingBackDuringADownloadLoadsAtOnce) {
    ManagerHarness h;
    ASSERT_TRUE(writeFixedTextModel(h.shippedModelFolder(), " shipped", {}, "en").ok());
    TempDir source;
    ASSERT_TRUE(writeFixedTextModel(source / "model", " fetched", {}, "en").ok());
    // The downloader stays blocked until release(), which lets the test switch back while the
    // fetch is still running.
    BlockingDownloader downloads(source / "model");
    WhisperSpeechEngineFactory engines(h.scheduler, &downloads);
    // Declared after engines and downloads, so it is destroyed before them.
    BlockingDownloader::ReleaseOnExit release{downloads};

    auto& manager = h.start(engines);
    ASSERT_TRUE(h.scheduler.runUntil([&] { return manager.startupTask().done(); }, std::chrono::seconds(60)));
    using ModelState = TranscriptionManager::ModelState;
    ASSERT_EQ(manager.modelState(), ModelState::ready());

    Task away = manager.switchModel(kModel);
    // waitUntilStarted returns once the download has begun. runUntilIdle then lets the manager
    // publish downloading.
    ASSERT_TRUE(downloads.waitUntilStarted());
    h.scheduler.runUntilIdle();
    EXPECT_EQ(manager.modelState(), ModelState::downloading());

    Task back = manager.switchModel(TranscriptionManager::shippedModelName);
    ASSERT_TRUE(h.scheduler.runUntil([&] { return back.done(); }, std::chrono::seconds(60)));
    EXPECT_EQ(manager.modelState(), ModelState::ready());
    const auto shipped = manager.speechEngine();
    ASSERT_NE(shipped, nullptr);  // recording is allowed again while the download still runs
    // The first switch is still waiting on the blocked download.
    EXPECT_FALSE(away.done());

    downloads.release();
    ASSERT_TRUE(h.scheduler.runUntil([&] { return away.done(); }, std::chrono::seconds(60)));
    EXPECT_EQ(manager.currentModelName(), TranscriptionManager::shippedModelName);
    EXPECT_EQ(manager.modelState(), ModelState::ready());
    // Once released, the overtaken load keeps the shipped engine (the same pointer) and the
    // shipped name.
    EXPECT_EQ(manager.speechEngine(), shipped);
}

}  // namespace
}  // namespace plumo::test

/*
 * Drives WhisperSpeechEngineFactory and the engines it creates under a VirtualScheduler, so every
 * result reaches the test only while the scheduler runs. The await helper registers a callback on
 * an Async and runs the scheduler until that callback has fired. The EngineTest fixture wires the
 * factory to a ScriptedDownloader, which records what it is asked for and answers what the test
 * sets. The tests cover creation from a folder or through a download, readable creation errors,
 * delivery on the main thread, the order and lifetime of transcriptions, splitting long audio into
 * windows, prewarming, and the recovery of a damaged downloaded model.
 */
#include "fakes/VirtualScheduler.h"
#include "platform/ModelStore.h"
#include "speech/WhisperEngine.h"
#include "speech/hub/ModelHubClient.h"
#include "support/ModelWriter.h"
#include "support/TempDir.h"
#include "support/http/BlockingDownloader.h"
#include "support/http/HttpTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <optional>

namespace plumo::test {
namespace {

// A 440 Hz sine at 16000 samples a second, so a count of 16000 gives one second.
std::vector<float> tone(std::size_t count, float amplitude = 0.3f) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = amplitude *
                     static_cast<float>(std::sin(2 * 3.14159265 * 440.0 * static_cast<double>(i) / 16000.0));
    return samples;
}

// Records every identifier asked for and answers with answer. That starts as an error, so a
// download the test did not expect fails.
class ScriptedDownloader final : public ModelDownloader {
  public:
    Result<std::filesystem::path> answer = Error::make("unset");
    std::vector<std::string> asked;
    Result<std::filesystem::path> download(const std::string& identifier, const DownloadProgress&) override {
        asked.push_back(identifier);
        return answer;
    }
};

template <class T>
T await(VirtualScheduler& scheduler, const Async<T>& async) {
    std::optional<T> value;
    async.then([&](T v) { value.emplace(std::move(v)); });
    EXPECT_TRUE(scheduler.runUntil([&] { return value.has_value(); }));
    return std::move(*value);
}

class EngineTest : public ::testing::Test {
  protected:
    VirtualScheduler scheduler;
    TempDir dir;
    ScriptedDownloader downloader;
    // Declared after scheduler and downloader, so both are built before the factory and destroyed
    // after it.
    WhisperSpeechEngineFactory factory{scheduler, &downloader};

    // Returns nullptr after recording a failure, so callers guard with ASSERT_TRUE(engine).
    std::shared_ptr<SpeechEngine> create(SpeechEngineConfiguration configuration) {
        auto created = await(scheduler, factory.create(std::move(configuration)));
        EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().description);
        return created.ok() ? created.value() : nullptr;
    }
};

TEST_F(EngineTest, FixedTextModelAnswersItsTextThroughTheFactory) {
    ASSERT_TRUE(writeFixedTextModel(dir / "model", " hello world"));
    // With a folder given, the factory loads from it and never asks the downloader.
    auto engine = create({.model = "openai_whisper-tiny.en", .modelFolder = (dir / "model").string()});
    ASSERT_TRUE(engine);
    auto result = await(scheduler, engine->transcribeAudio(tone(32000), SpeechDecodingOptions{}));
    ASSERT_TRUE(result.ok()) << result.error().description;
    ASSERT_EQ(result.value().size(), 1u);
    EXPECT_EQ(result.value()[0].text, " hello world");
    EXPECT_EQ(result.value()[0].language, "en");
    EXPECT_TRUE(downloader.asked.empty());
}

TEST_F(EngineTest, DownloadsWhenNoFolderIsGiven) {
    ASSERT_TRUE(writeFixedTextModel(dir / "fetched", " hi"));
    downloader.answer = dir / "fetched";
    // No folder and download set: the factory asks the downloader exactly once, with the model
    // identifier, and loads what it returns.
    auto engine = create({.model = "openai_whisper-tiny.en", .modelFolder = std::nullopt, .download = true});
    ASSERT_TRUE(engine);
    EXPECT_EQ(downloader.asked, std::vector<std::string>{"openai_whisper-tiny.en"});
}

TEST_F(EngineTest, CreationErrorsArriveAsReadableErrors) {
    downloader.answer = Error::make("The network is down.");
    struct Case {
        SpeechEngineConfiguration configuration;
        std::string description;
    };
    // The downloader's error passes through word for word; without download, or with a folder that
    // does not exist, the factory writes its own message.
    const Case cases[] = {
        {{.model = "m", .modelFolder = std::nullopt, .download = true}, "The network is down."},
        {{.model = "m", .modelFolder = std::nullopt, .download = false},
         "No folder was given for the model m."},
        {{.model = "m", .modelFolder = (dir / "absent").string()},
         "The model folder " + (dir / "absent").string() + " does not exist."},
    };
    for (const auto& c : cases) {
        auto created = await(scheduler, factory.create(c.configuration));
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(created.error().description, c.description);
    }
    // A factory built without a downloader cannot satisfy download = true.
    WhisperSpeechEngineFactory withoutDownloader(scheduler);
    auto created = await(
        scheduler, withoutDownloader.create({.model = "m", .modelFolder = std::nullopt, .download = true}));
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().description, "The model m cannot be downloaded.");
}

TEST_F(EngineTest, CreationRunsOffTheMainThreadAndDeliversOnIt) {
    ASSERT_TRUE(writeFixedTextModel(dir / "model", " hi"));
    auto pending = factory.create({.model = "m", .modelFolder = (dir / "model").string()});
    bool deliveredOnMain = false, delivered = false;
    // The callback is attached before the scheduler has run at all, so it sees the delivery
    // itself.
    pending.then([&](auto) {
        delivered = true;
        deliveredOnMain = scheduler.isMainThread();
    });
    EXPECT_FALSE(delivered);  // nothing is delivered until the main thread runs
    ASSERT_TRUE(scheduler.runUntil([&] { return delivered; }));
    EXPECT_TRUE(deliveredOnMain);
}

TEST_F(EngineTest, LoadFinishesWhileADownloadOfAnotherModelRuns) {
    ASSERT_TRUE(writeFixedTextModel(dir / "fetched", " fetched"));
    ASSERT_TRUE(writeFixedTextModel(dir / "local", " local"));
    // The blocking downloader holds the first creation inside its download until release is
    // called.
    BlockingDownloader blocking(dir / "fetched");
    WhisperSpeechEngineFactory loads(scheduler, &blocking);
    BlockingDownloader::ReleaseOnExit release{blocking};

    std::optional<Result<std::shared_ptr<SpeechEngine>>> downloaded;
    loads.create({.model = "openai_whisper-base", .modelFolder = std::nullopt, .download = true})
        .then([&](auto result) { downloaded.emplace(std::move(result)); });
    // Waiting for the download to start ensures the second creation overlaps it.
    ASSERT_TRUE(blocking.waitUntilStarted());

    // The second creation ends, and is delivered, while the first is still downloading.
    auto local = await(scheduler, loads.create({.model = "m", .modelFolder = (dir / "local").string()}));
    ASSERT_TRUE(local.ok()) << local.error().description;
    // The download-based creation is still held, so the local one did not wait behind it.
    EXPECT_FALSE(downloaded.has_value());
    auto result = await(scheduler, local.value()->transcribeAudio(tone(16000), {}));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value()[0].text, " local");

    // Releasing lets the first creation finish, and its result is still delivered.
    blocking.release();
    ASSERT_TRUE(scheduler.runUntil([&] { return downloaded.has_value(); }));
    EXPECT_TRUE(downloaded->ok());
}

TEST_F(EngineTest, DestroyingTheFactoryWaitsForRunningCreations) {
    ASSERT_TRUE(writeFixedTextModel(dir / "fetched", " fetched"));
    BlockingDownloader blocking(dir / "fetched");
    bool delivered = false;
    {
        WhisperSpeechEngineFactory loads(scheduler, &blocking);
        loads.create({.model = "m", .modelFolder = std::nullopt, .download = true}).then([&](auto result) {
            delivered = result.ok();
        });
        ASSERT_TRUE(blocking.waitUntilStarted());
        blocking.release();
    }
    ASSERT_TRUE(scheduler.runUntil([&] { return delivered; }));
}

TEST_F(EngineTest, OverlappingTranscriptionsFinishInOrder) {
    ASSERT_TRUE(writeFixedTextModel(dir / "model", " one two"));
    auto engine = create({.model = "m", .modelFolder = (dir / "model").string()});
    ASSERT_TRUE(engine);
    std::vector<int> finished;
    // The audio runs for 3, 2 and 1 seconds, so later requests are shorter, yet they must finish
    // in the order they were queued.
    for (int i = 0; i < 3; ++i)
        engine->transcribeAudio(tone(16000 * (3 - i)), {}).then([&, i](auto result) {
            EXPECT_TRUE(result.ok());
            finished.push_back(i);
        });
    ASSERT_TRUE(scheduler.runUntil([&] { return finished.size() == 3; }));
    EXPECT_EQ(finished, (std::vector<int>{0, 1, 2}));
}

TEST_F(EngineTest, DroppingTheEngineFinishesWhatIsQueued) {
    ASSERT_TRUE(writeFixedTextModel(dir / "model", " hi"));
    auto engine = create({.model = "m", .modelFolder = (dir / "model").string()});
    ASSERT_TRUE(engine);
    int delivered = 0;
    for (int i = 0; i < 2; ++i)
        engine->transcribeAudio(tone(8000), {}).then([&](auto result) { delivered += result.ok(); });
    engine.reset();  // no unload call: the last reference goes
    ASSERT_TRUE(scheduler.runUntil([&] { return delivered == 2; }));
}

TEST_F(EngineTest, LongAudioGivesOneResultPerWindow) {
    ASSERT_TRUE(writeFixedTextModel(dir / "model", " hello"));
    auto engine = create({.model = "m", .modelFolder = (dir / "model").string()});
    ASSERT_TRUE(engine);
    // 45 seconds gives two windows, consistent with the 30-second window: 0 to 30 and 30 to 45.
    auto result = await(scheduler, engine->transcribeAudio(tone(16000 * 45), {}));
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.value().size(), 2u);
    for (const auto& r : result.value()) EXPECT_EQ(r.text, " hello");

    SpeechDecodingOptions clipped;
    // Clipping to 5 through 15 seconds keeps a stretch that fits in one window.
    clipped.clipTimestamps = {5.0, 15.0};
    auto clip = await(scheduler, engine->transcribeAudio(tone(16000 * 45), clipped));
    ASSERT_TRUE(clip.ok());
    EXPECT_EQ(clip.value().size(), 1u);

    // Empty audio gives an empty list, not an error.
    auto empty = await(scheduler, engine->transcribeAudio({}, {}));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
}

// Prewarming encodes a window of silence in the state the transcriptions then use: nothing of it may
// reach them. A random model, whose every token depends on the logits.
TEST(Prewarm, APrewarmedTranscriberAnswersAsAFreshOne) {
    TempDir dir;
    ASSERT_TRUE(ModelWriter(ModelDimensions{}).write(dir / "m", 7));
    auto model = loadWhisperModel(dir / "m");
    ASSERT_TRUE(model.ok()) << model.error().description;
    // Both transcribers share one loaded model; only one is prewarmed.
    WhisperTranscriber fresh(model.value()), prewarmed(model.value());
    prewarmed.prewarm();
    SpeechDecodingOptions options;
    // 24 tokens keeps each window's decoding short.
    options.sampleLength = 24;
    // A loud two-second clip gives one window; a quiet 40-second clip gives two. Tokens and
    // temperature must match window by window.
    for (const auto& clip : {tone(16000 * 2), tone(16000 * 40, 0.05f)}) {
        const auto expected = fresh.transcribe(clip, options);
        const auto answered = prewarmed.transcribe(clip, options);
        ASSERT_EQ(answered.size(), expected.size());
        ASSERT_FALSE(expected.empty());
        EXPECT_FALSE(expected[0].tokens.empty());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(answered[i].tokens, expected[i].tokens) << "window " << i;
            EXPECT_EQ(answered[i].temperature, expected[i].temperature) << "window " << i;
        }
    }
}

// A downloaded model whose weights were damaged after the download (a cut copy, a bad
// disk) is set aside, kept, and fetched once more; a copy that is damaged again fails.
TEST(DamagedDownload, AModelThatNoLongerLoadsIsSetAsideAndDownloadedOnceMore) {
    namespace fs = std::filesystem;
    VirtualScheduler scheduler;
    TempDir documents, source;
    ASSERT_TRUE(writeFixedTextModel(source / "good", " hi"));
    const std::string identifier = "openai_whisper-test";
    // Only the weights file is damaged, either on disk or by the hub.
    const std::string weightsPath = "/openai/whisper-test/resolve/main/model.safetensors";
    std::atomic<bool> hubIsDamaged = false;
    HttpTestServer hub;
    // A file the good model lacks is answered with 404. Every other file is served whole, except
    // the weights, which are cut in half while hubIsDamaged is set.
    for (const auto& file : ModelHubClient::whisperFiles()) {
        const std::string path = "/openai/whisper-test/resolve/main/" + file.name;
        if (!fs::exists(source / "good" / file.name)) {
            hub.route(path, HttpTestServer::reply(404));
            continue;
        }
        std::string body = readFile(source / "good" / file.name);
        // body and path are captured by value; hubIsDamaged is captured by reference and is
        // atomic, because the test flips it while the route is read.
        hub.route(path, [body, &hubIsDamaged, path, weightsPath](const HttpTestServer::Request&) {
            return HttpTestServer::reply(
                200, hubIsDamaged && path == weightsPath ? body.substr(0, body.size() / 2) : body);
        });
    }
    const auto root = model_store::root(documents.path());
    const auto folder = model_store::modelFolder(root, identifier);
    // Puts a fresh copy of the good model in the store's folder, then halves its weights file, as
    // a cut download would.
    const auto damageTheDownload = [&] {
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(source / "good"))
            fs::copy_file(entry.path(), folder / entry.path().filename());
        fs::resize_file(folder / "model.safetensors", fs::file_size(folder / "model.safetensors") / 2);
    };
    // The first creation meets a damaged copy on disk while the hub still serves good files.
    damageTheDownload();
    ModelHubClient::Options options;
    options.endpoint = hub.baseUrl();
    ModelHubClient client(root, options);
    WhisperSpeechEngineFactory factory(scheduler, &client);

    // Lists the copies set aside in the model's metadata folder, found by their damaged- prefix.
    const auto setAside = [&] {
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(model_store::metadataFolder(root, identifier)))
            if (entry.path().filename().string().starts_with("damaged-"))
                copies.push_back(entry.path());
        return copies;
    };

    // A folder is given, yet the damaged copy there leads to one new download, and creation
    // succeeds.
    auto created = await(scheduler, factory.create({.model = identifier, .modelFolder = folder.string()}));

    ASSERT_TRUE(created.ok()) << created.error().description;
    EXPECT_EQ(hub.requestCount(weightsPath), 1);
    // Loaded again: the damaged copy is no longer kept.
    EXPECT_TRUE(setAside().empty());

    // Damaged again, and the hub now serves a damaged copy too: one more download, then
    // the error. Episode after episode, only the latest damaged copy is kept.
    hubIsDamaged = true;
    // Each episode damages the copy on disk again while the hub serves a cut copy, so the single
    // new download fails to load as well.
    for (int episode = 1; episode <= 3; ++episode) {
        SCOPED_TRACE(episode);
        damageTheDownload();
        auto failed = await(scheduler, factory.create({.model = identifier, .modelFolder = folder.string()}));

        ASSERT_FALSE(failed.ok());
        // The same message as a truncated weights file when a model is loaded directly.
        EXPECT_NE(failed.error().description.find("lies outside the file"), std::string::npos)
            << failed.error().description;
        // One download per episode on top of the first, so no episode retries more than once.
        EXPECT_EQ(hub.requestCount(weightsPath), 1 + episode);
        auto copies = setAside();
        ASSERT_EQ(copies.size(), 1u);
        // The copy kept is the latest damaged one: exactly one, with half the good weights' size.
        EXPECT_EQ(fs::file_size(copies[0] / "model.safetensors"),
                  fs::file_size(source / "good" / "model.safetensors") / 2);
    }
}

}  // namespace
}  // namespace plumo::test

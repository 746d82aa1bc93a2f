#include "platform/VirtualScheduler.h"
#include "support/ModelWriter.h"
#include "speech/WhisperEngine.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace plumo::test {
namespace {

std::vector<float> tone(std::size_t count, float amplitude = 0.3f) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = amplitude *
                     static_cast<float>(std::sin(2 * 3.14159265 * 440.0 * static_cast<double>(i) / 16000.0));
    return samples;
}

class ScriptedDownloader final : public ModelDownloader {
  public:
    Result<std::filesystem::path> answer = Error::make("unset");
    std::vector<std::string> asked;
    Result<std::filesystem::path> download(const std::string& identifier) override {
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
    WhisperSpeechEngineFactory factory{scheduler, &downloader};

    std::shared_ptr<SpeechEngine> create(SpeechEngineConfiguration configuration) {
        auto created = await(scheduler, factory.create(std::move(configuration)));
        EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().description);
        return created.ok() ? created.value() : nullptr;
    }
};

TEST_F(EngineTest, FixedTextModelAnswersItsTextThroughTheFactory) {
    ASSERT_TRUE(writeFixedTextModel(dir / "model", " hello world"));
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
    pending.then([&](auto) {
        delivered = true;
        deliveredOnMain = scheduler.isMainThread();
    });
    EXPECT_FALSE(delivered);  // nothing is delivered until the main thread runs
    ASSERT_TRUE(scheduler.runUntil([&] { return delivered; }));
    EXPECT_TRUE(deliveredOnMain);
}

TEST_F(EngineTest, OverlappingTranscriptionsFinishInOrder) {
    ASSERT_TRUE(writeFixedTextModel(dir / "model", " one two"));
    auto engine = create({.model = "m", .modelFolder = (dir / "model").string()});
    ASSERT_TRUE(engine);
    std::vector<int> finished;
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
    auto result = await(scheduler, engine->transcribeAudio(tone(16000 * 45), {}));
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.value().size(), 2u);
    for (const auto& r : result.value()) EXPECT_EQ(r.text, " hello");

    SpeechDecodingOptions clipped;
    clipped.clipTimestamps = {5.0, 15.0};
    auto clip = await(scheduler, engine->transcribeAudio(tone(16000 * 45), clipped));
    ASSERT_TRUE(clip.ok());
    EXPECT_EQ(clip.value().size(), 1u);

    auto empty = await(scheduler, engine->transcribeAudio({}, {}));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
}

}  // namespace
}  // namespace plumo::test

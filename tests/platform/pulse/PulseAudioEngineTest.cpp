#include "platform/pulse/PulseAudioEngine.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseConnection.h"
#include "support/Eventually.h"
#include "support/ScopedEnvironment.h"
#include "support/sound/PulseServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace plumo::test {
namespace {

// What the tap saw, written on the capture thread.
struct TapRecord {
    std::mutex mutex;
    std::vector<AudioPCMBuffer> buffers;
    std::thread::id thread;
    bool oneThread = true;

    AudioEngine::TapBlock block() {
        return [this](const AudioPCMBuffer& buffer) {
            std::lock_guard lock(mutex);
            if (buffers.empty())
                thread = std::this_thread::get_id();
            oneThread = oneThread && thread == std::this_thread::get_id();
            buffers.push_back(buffer);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return buffers.size();
    }
};

// Interleaved frames whose channel c holds the value `levels[c]`.
std::vector<float> levelFrames(std::size_t frames, const std::vector<float>& levels) {
    std::vector<float> samples;
    samples.reserve(frames * levels.size());
    for (std::size_t i = 0; i < frames; ++i) samples.insert(samples.end(), levels.begin(), levels.end());
    return samples;
}

// The engine's input format, or {0, 0} when it cannot be read.
AudioFormat formatOf(AudioEngine& engine) {
    auto format = engine.inputFormat();
    return format ? format.value() : AudioFormat{};
}

class PulseAudioEngineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << "the private sound server did not start"; }

    // Feeds on a thread of its own: the pipe blocks while the server is behind.
    void feedInBackground(const std::string& source, std::vector<float> samples) {
        feeder = std::thread([this, source, samples = std::move(samples)] { server.feed(source, samples); });
    }
    void TearDown() override {
        if (feeder.joinable())
            feeder.join();
    }

    PulseServer server;
    PulseAudioHardware hardware{std::make_shared<PulseConnection>("plumo-pulse-test")};
    std::thread feeder;
};

TEST_F(PulseAudioEngineTest, InputFormatIsTheCurrentSourcesOwn) {
    ASSERT_GE(server.addPipeSource("default_mic", 44100, 1), 0);
    ASSERT_GE(server.addPipeSource("usb_mic", 48000, 2), 0);
    server.setDefaultSource("default_mic");

    PulseAudioEngine engine;
    EXPECT_EQ(formatOf(engine), (AudioFormat{44100, 1}));
    EXPECT_TRUE(engine.setCurrentDevice("usb_mic"));
    EXPECT_EQ(formatOf(engine), (AudioFormat{48000, 2}));
    auto refused = engine.setCurrentDevice("no_such_mic");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description, "The chosen microphone is not connected.");
    EXPECT_EQ(formatOf(engine), (AudioFormat{48000, 2})) << "a refused device changes nothing";
}

TEST_F(PulseAudioEngineTest, TapReceivesWholeDeinterleavedBuffersOnOneCaptureThread) {
    ASSERT_GE(server.addPipeSource("usb_mic", 48000, 2), 0);
    PulseAudioEngine engine;
    ASSERT_TRUE(engine.setCurrentDevice("usb_mic"));
    TapRecord tap;
    engine.installTap(4096, formatOf(engine), tap.block());
    engine.prepare();
    EXPECT_FALSE(engine.isRunning());
    ASSERT_TRUE(engine.start());
    EXPECT_TRUE(engine.isRunning());

    // Not a multiple of the server's own fragments: the engine cuts its own buffers.
    feedInBackground("usb_mic", levelFrames(5 * 4096 + 1000, {0.25f, -0.5f}));
    ASSERT_TRUE(eventually([&] { return tap.count() >= 5; })) << tap.count();
    engine.stop();
    EXPECT_FALSE(engine.isRunning());

    std::lock_guard lock(tap.mutex);
    EXPECT_TRUE(tap.oneThread);
    EXPECT_NE(tap.thread, std::this_thread::get_id());
    for (const auto& buffer : tap.buffers) {
        EXPECT_EQ(buffer.frameLength, 4096u);
        EXPECT_EQ(buffer.format, (AudioFormat{48000, 2}));
        ASSERT_EQ(buffer.channels.size(), 2u);
        EXPECT_EQ(buffer.channels[0][0], 0.25f);
        EXPECT_EQ(buffer.channels[0][4095], 0.25f);
        EXPECT_EQ(buffer.channels[1][100], -0.5f);
    }
}

TEST_F(PulseAudioEngineTest, NothingReachesTheTapWhenStoppedOrRemoved) {
    ASSERT_GE(server.addPipeSource("mic", 48000, 1), 0);
    server.setDefaultSource("mic");
    PulseAudioEngine engine;
    TapRecord tap;
    engine.installTap(1024, formatOf(engine), tap.block());
    ASSERT_TRUE(engine.start());
    feedInBackground("mic", levelFrames(4096, {0.1f}));
    ASSERT_TRUE(eventually([&] { return tap.count() >= 4; }));
    feeder.join();

    engine.stop();
    std::size_t afterStop = tap.count();
    server.feed("mic", levelFrames(4096, {0.1f}));
    engine.removeTap();
    ASSERT_TRUE(engine.start());
    server.feed("mic", levelFrames(4096, {0.1f}));
    engine.stop();
    EXPECT_EQ(tap.count(), afterStop);
}

TEST_F(PulseAudioEngineTest, StartFailsWithTheServersErrorWhenTheSourceIsGone) {
    int module = server.addPipeSource("usb_mic", 48000, 1);
    ASSERT_GE(module, 0);
    PulseAudioEngine engine;
    ASSERT_TRUE(engine.setCurrentDevice("usb_mic"));
    TapRecord tap;
    engine.installTap(4096, formatOf(engine), tap.block());
    engine.prepare();
    ASSERT_TRUE(server.unloadModule(module));

    auto result = engine.start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, kSoundServerErrorDomain);
    EXPECT_LT(result.error().code, 0);
    EXPECT_NE(result.error().code, kFormatNotSupportedError);
    EXPECT_EQ(result.error().description, "The chosen microphone is not connected.");
    EXPECT_FALSE(engine.isRunning());
}

TEST_F(PulseAudioEngineTest, UnusableFormatIsTheFormatNotSupportedError) {
    ASSERT_GE(server.addPipeSource("mic", 48000, 1), 0);
    server.setDefaultSource("mic");
    PulseAudioEngine engine;
    TapRecord tap;
    engine.installTap(4096, AudioFormat{48000, 0}, tap.block());
    auto result = engine.start();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isSoundServerError(kFormatNotSupportedError));
    EXPECT_EQ(result.error().description, "The sound server does not support the input format.");
}

TEST(PulseAudioEngineWithoutServer, StartFailsWithANegativeCode) {
    TempDir dir;
    const ScopedEnvironment noServer("PULSE_SERVER", "unix:" + (dir / "absent").string());
    {
        PulseAudioEngine engine;
        EXPECT_EQ(formatOf(engine), AudioFormat{});
        engine.prepare();
        auto result = engine.start();
        ASSERT_FALSE(result);
        EXPECT_LT(result.error().code, 0);
        // In Linux words, with the client library's own.
        EXPECT_EQ(result.error().description, "No sound server is running (Connection refused).");
        EXPECT_FALSE(engine.isRunning());
    }
}

}  // namespace
}  // namespace plumo::test

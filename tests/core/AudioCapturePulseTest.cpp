// Audio capture of the transcription manager against a real sound server: a
// private PulseAudio daemon with pipe sources fed known audio.

#include "ManagerHarness.h"
#include "platform/Log.h"
#include "platform/PulseAudioEngine.h"
#include "platform/PulseAudioHardware.h"
#include "platform/PulseConnection.h"
#include "platform/SoxrConverter.h"
#include "support/PulseServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

namespace plumo::test {
namespace {

// What the resampler may still hold at any moment, in output samples.
constexpr std::size_t kResamplerHoldBack = 1750;

template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The real engine, counting the buffers its tap receives (whether kept or not).
class CountingEngine final : public AudioEngine {
public:
    CountingEngine(std::unique_ptr<AudioEngine> engine, std::shared_ptr<std::atomic<int>> delivered)
        : engine_(std::move(engine)), delivered_(std::move(delivered)) {}
    AudioFormat inputFormat() override { return engine_->inputFormat(); }
    void installTap(std::uint32_t size, AudioFormat format, TapBlock block) override {
        engine_->installTap(size, format, [block = std::move(block), delivered = delivered_](const AudioPCMBuffer& b) {
            block(b);
            ++*delivered;
        });
    }
    void removeTap() override { engine_->removeTap(); }
    void prepare() override { engine_->prepare(); }
    Result<void> start() override { return engine_->start(); }
    void stop() override { engine_->stop(); }
    bool isRunning() const override { return engine_->isRunning(); }
    bool hasInputUnit() const override { return engine_->hasInputUnit(); }
    AudioStatus setCurrentDevice(AudioDeviceID device) override { return engine_->setCurrentDevice(device); }

private:
    std::unique_ptr<AudioEngine> engine_;
    std::shared_ptr<std::atomic<int>> delivered_;
};

class CountingEngineFactory final : public AudioEngineFactory {
public:
    std::shared_ptr<std::atomic<int>> delivered = std::make_shared<std::atomic<int>>(0);
    int made = 0;
    std::unique_ptr<AudioEngine> makeEngine() override {
        ++made;
        return std::make_unique<CountingEngine>(std::make_unique<PulseAudioEngine>(), delivered);
    }
};

// Power of `frequency` relative to the whole signal (Goertzel).
double tonePower(const std::vector<float>& samples, double frequency, double rate) {
    double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0, total = 0;
    for (float x : samples) {
        double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += static_cast<double>(x) * x;
    }
    double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return total > 0 ? power / (total * static_cast<double>(samples.size()) / 2) : 0;
}

std::size_t upwardZeroCrossings(const std::vector<float>& samples) {
    std::size_t n = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) n += samples[i - 1] < 0 && samples[i] >= 0;
    return n;
}

class AudioCapturePulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "the private sound server did not start";
        setLogSink([this](std::string_view, std::string_view line) {
            std::lock_guard lock(logMutex);
            logLines.emplace_back(line);
        });
    }
    void TearDown() override {
        if (feeder.joinable()) feeder.join();
        setLogSink({});
    }

    TranscriptionManager& startManager() {
        auto d = h.dependencies();
        h.settings = std::make_unique<SettingsManager>(h.defaults, hardware, h.loginItem);
        h.manager = TranscriptionManager::create(
            *h.settings, TranscriptionManager::Dependencies{d.scheduler, d.defaults, hardware, d.microphone, engines,
                                                            converters, d.speechEngines, d.clipboard,
                                                            d.pasteKeystroke, d.overlay, d.documentsFolder,
                                                            d.resourceURL});
        h.scheduler.runUntilIdle();
        // Capture on the server's default source.
        h.settings->selectedInputDeviceUID.set("");
        h.manager->isAuthorized.set(true);
        return *h.manager;
    }

    void feedInBackground(const std::string& source, std::vector<float> samples) {
        if (feeder.joinable()) feeder.join();
        feeder = std::thread([this, source, samples = std::move(samples)] { server.feed(source, samples); });
    }

    std::vector<std::string> logged() {
        std::lock_guard lock(logMutex);
        return logLines;
    }

    PulseServer server;
    std::shared_ptr<PulseConnection> connection = std::make_shared<PulseConnection>("plumo-pulse-test");
    PulseAudioHardware hardware{connection};
    CountingEngineFactory engines;
    SoxrConverterFactory converters;
    ManagerHarness h;
    std::thread feeder;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(AudioCapturePulseTest, StereoToneAt48kHzBecomesTheSameToneAt16kHzMono) {
    ASSERT_GE(server.addPipeSource("usb_mic", 48000, 2), 0);
    server.setDefaultSource("usb_mic");
    auto& manager = startManager();
    manager.preconfigureAudioEngine();
    ASSERT_EQ(manager.installedInputSampleRate(), 48000.0);
    manager.setShouldCaptureForTesting(true);
    ASSERT_TRUE(manager.startAudioEngine());

    constexpr std::uint32_t kBuffers = 24;  // 2.048 s, whole tap buffers
    feedInBackground("usb_mic", sineWave(1000, kBuffers * 4096 / 48000.0, 48000, 2));
    ASSERT_TRUE(eventually([&] { return *engines.delivered >= static_cast<int>(kBuffers); }));
    manager.setShouldCaptureForTesting(false);
    manager.audioEngine().stop();

    auto samples = manager.capturedSamplesForTesting();
    // 2.048 s at 16 kHz, less what the resampler still holds: it works in blocks of
    // about 1100 output samples and keeps its filter's delay (together under 0.11 s).
    constexpr std::size_t expected = kBuffers * 4096 / 3;
    EXPECT_LE(samples.size(), expected);
    EXPECT_GE(samples.size(), expected - kResamplerHoldBack);
    std::vector<float> steady(samples.begin() + 1600, samples.end());
    EXPECT_GT(tonePower(steady, 1000, 16000), 0.95);
    double seconds = static_cast<double>(steady.size()) / 16000;
    EXPECT_NEAR(static_cast<double>(upwardZeroCrossings(steady)), 1000 * seconds, 3);
}

TEST_F(AudioCapturePulseTest, BuffersWhileNotCapturingAddNothing) {
    ASSERT_GE(server.addPipeSource("mic", 48000, 1), 0);
    server.setDefaultSource("mic");
    auto& manager = startManager();
    manager.preconfigureAudioEngine();
    ASSERT_TRUE(manager.startAudioEngine());

    feedInBackground("mic", sineWave(1000, 4 * 4096 / 48000.0, 48000, 1));
    ASSERT_TRUE(eventually([&] { return *engines.delivered >= 4; }));
    EXPECT_TRUE(manager.capturedSamplesForTesting().empty());

    manager.setShouldCaptureForTesting(true);
    feedInBackground("mic", sineWave(1000, 4 * 4096 / 48000.0, 48000, 1));
    ASSERT_TRUE(eventually([&] { return *engines.delivered >= 8; }));
    manager.audioEngine().stop();
    EXPECT_FALSE(manager.capturedSamplesForTesting().empty());
}

TEST_F(AudioCapturePulseTest, SourceReloadedInAnotherFormatRebuildsTheEngineBeforeTheNextRecording) {
    int module = server.addPipeSource("mic", 48000, 1);
    ASSERT_GE(module, 0);
    server.setDefaultSource("mic");
    auto& manager = startManager();
    manager.preconfigureAudioEngine();
    ASSERT_TRUE(manager.startAudioEngine());
    manager.audioEngine().stop();

    ASSERT_TRUE(server.unloadModule(module));
    ASSERT_GE(server.addPipeSource("mic", 44100, 2), 0);
    server.setDefaultSource("mic");
    int enginesBefore = engines.made;

    manager.setShouldCaptureForTesting(true);
    ASSERT_TRUE(manager.startAudioEngine());
    EXPECT_EQ(logged(), (std::vector<std::string>{"[Plumo] Input format changed from 48000.0 Hz / 1 ch to 44100.0 "
                                                  "Hz / 2 ch. Recreating engine before start."}));
    EXPECT_EQ(engines.made, enginesBefore + 1);
    EXPECT_EQ(manager.installedInputSampleRate(), 44100.0);
    EXPECT_EQ(manager.installedInputChannelCount(), 2u);

    // The new engine records at the new format.
    *engines.delivered = 0;
    feedInBackground("mic", sineWave(1000, 4 * 4096 / 44100.0, 44100, 2));
    ASSERT_TRUE(eventually([&] { return *engines.delivered >= 4; }));
    manager.audioEngine().stop();
    EXPECT_GE(manager.capturedSamplesForTesting().size(), 4u * 4096 * 16000 / 44100 - kResamplerHoldBack);
}

}  // namespace
}  // namespace plumo::test

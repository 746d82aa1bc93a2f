#include "ManagerHarness.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace plumo::test {
namespace {

// Collects every log line for the life of the test.
class LogCapture {
  public:
    LogCapture() {
        setLogSink([this](std::string_view, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { setLogSink({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t countStartingWith(std::string_view prefix) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A converter whose answer the test chooses; records what it was asked.
class ScriptedConverter final : public AudioConverter {
  public:
    using Behaviour = std::function<Result<std::uint32_t>(const AudioPCMBuffer&, float*, std::uint32_t)>;
    ScriptedConverter(AudioFormat output, Behaviour behaviour)
        : output_(output), behaviour_(std::move(behaviour)) {}
    AudioFormat outputFormat() const override { return output_; }
    Result<std::uint32_t> convert(const AudioPCMBuffer& input, float* output,
                                  std::uint32_t capacity) override {
        {
            std::lock_guard lock(mutex_);
            capacities_.push_back(capacity);
        }
        return behaviour_(input, output, capacity);
    }
    std::vector<std::uint32_t> capacities() const {
        std::lock_guard lock(mutex_);
        return capacities_;
    }

  private:
    AudioFormat output_;
    Behaviour behaviour_;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> capacities_;
};

// Copies channel 0 unchanged unless told otherwise.
class ScriptedConverterFactory final : public AudioConverterFactory {
  public:
    bool fail = false;
    ScriptedConverter::Behaviour behaviour = [](const AudioPCMBuffer& in, float* out,
                                                std::uint32_t capacity) {
        std::uint32_t n = std::min(in.frameLength, capacity);
        std::copy_n(in.channels.at(0).begin(), n, out);
        return Result<std::uint32_t>(n);
    };
    std::vector<AudioFormat> inputs;
    std::shared_ptr<ScriptedConverter> last;

    std::shared_ptr<AudioConverter> makeConverter(AudioFormat input, AudioFormat output) override {
        inputs.push_back(input);
        if (fail)
            return nullptr;
        last = std::make_shared<ScriptedConverter>(output, behaviour);
        return last;
    }
};

AudioPCMBuffer makeBuffer(AudioFormat format, std::uint32_t frames, float value = 0.25f) {
    AudioPCMBuffer buffer{format, frames, {}};
    buffer.channels.assign(format.channelCount, std::vector<float>(frames, value));
    return buffer;
}

constexpr AudioDeviceID kUsbMicID = 7;

class AudioCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Undecided at start-up, so that the start-up task leaves the engine bare;
        // the test grants access itself below.
        h.microphone.current = MicrophoneAuthorizationStatus::notDetermined;
        auto d = h.dependencies();
        h.settings = std::make_unique<SettingsManager>(h.defaults, h.audioHardware, h.loginItem);
        h.manager = TranscriptionManager::create(
            *h.settings, TranscriptionManager::Dependencies{d.scheduler, d.defaults, d.audioHardware,
                                                            d.microphone, d.audioEngines, converters,
                                                            d.speechEngines, d.clipboard, d.pasteKeystroke,
                                                            d.overlay, d.documentsFolder, d.resourceURL});
        h.scheduler.runUntilIdle();
        // Start-up pre-configured the engine; each case starts from a bare one instead.
        manager().recreateAudioEngine();
        manager().isAuthorized.set(true);
        converters.inputs.clear();
        events().clear();
    }

    TranscriptionManager& manager() { return *h.manager; }
    FakeAudioEngine::Shared& engineState() { return *h.audioEngines.shared; }
    std::vector<std::string>& events() { return engineState().events; }
    FakeAudioEngine& engine() { return h.audioEngines.current(); }

    // A USB microphone that the settings name and the device list holds.
    void chooseUsbMicrophone() {
        h.audioHardware.devices[kUsbMicID] = {"usb-mic", "USB Microphone", false};
        manager().availableInputDevices.set({{"usb-mic", "USB Microphone", kUsbMicID, false}});
        h.settings->selectedInputDeviceUID.set("usb-mic");
    }

    // Pushes one buffer through the current tap and waits for the audio queue.
    void deliver(const AudioPCMBuffer& buffer) {
        ASSERT_TRUE(engine().tap) << "no tap installed";
        engine().tap(buffer);
        manager().audioQueue().sync([](const SerialQueue::Context&) {});
    }

    LogCapture log;
    ScriptedConverterFactory converters;
    ManagerHarness h;
};

TEST_F(AudioCaptureTest, WithoutMicrophoneAccessPreconfigurationLeavesTheEngineBare) {
    manager().isAuthorized.set(false);
    manager().preconfigureAudioEngine();
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(manager().hasAudioConverter());
    EXPECT_FALSE(manager().installedInputSampleRate());
}

TEST_F(AudioCaptureTest, PreconfigurationInstallsTheTapAndPreparesWithoutStarting) {
    engineState().format = {44100, 2};
    chooseUsbMicrophone();
    manager().preconfigureAudioEngine();

    EXPECT_EQ(events(), (std::vector<std::string>{"device:usb-mic", "removeTap", "installTap", "prepare"}));
    EXPECT_EQ(engine().tapBufferSize, 4096u);
    EXPECT_EQ(engine().tapFormat, (AudioFormat{44100, 2}));
    ASSERT_EQ(converters.inputs.size(), 1u);
    EXPECT_EQ(converters.inputs[0], (AudioFormat{44100, 2}));
    EXPECT_EQ(converters.last->outputFormat(), (AudioFormat{16000, 1}));
    EXPECT_EQ(manager().installedInputSampleRate(), 44100.0);
    EXPECT_EQ(manager().installedInputChannelCount(), 2u);

    // A second pre-configuration sees the converter and does nothing.
    events().clear();
    manager().preconfigureAudioEngine();
    EXPECT_TRUE(events().empty());
}

TEST_F(AudioCaptureTest, PreconfigurationFailuresAreLoggedAndLeaveNoTap) {
    struct Case {
        const char* name;
        AudioFormat format;
        bool converterFails;
        std::optional<Error> deviceError;
        const char* line;
    };
    const Case cases[] = {
        {"no channels",
         {48000, 0},
         false,
         std::nullopt,
         "[Plumo] Audio engine preconfigure failed: Failed to create audio session."},
        {"zero rate",
         {0, 1},
         false,
         std::nullopt,
         "[Plumo] Audio engine preconfigure failed: Failed to create audio session."},
        {"no converter",
         {48000, 1},
         true,
         std::nullopt,
         "[Plumo] Audio engine preconfigure failed: Failed to create audio session."},
        {"device refused",
         {48000, 1},
         false,
         Error::soundServer(-5, "The chosen microphone is not connected."),
         "[Plumo] Audio engine preconfigure failed: The chosen microphone is not connected."},
    };
    chooseUsbMicrophone();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engineState().format = c.format;
        engineState().deviceError = c.deviceError;
        converters.fail = c.converterFails;
        auto before = log.lines().size();
        manager().preconfigureAudioEngine();
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_FALSE(manager().hasAudioConverter());
        EXPECT_FALSE(engine().tap);
        EXPECT_EQ(std::count(events().begin(), events().end(), "prepare"), 0);
    }
}

TEST_F(AudioCaptureTest, ChangedInputFormatIsLoggedThenTheEngineIsRebuiltOnTheChosenDevice) {
    chooseUsbMicrophone();
    engineState().format = {48000, 1};
    manager().preconfigureAudioEngine();
    auto* prepared = &engine();
    events().clear();

    engineState().format = {44100, 2};
    ASSERT_TRUE(manager().startAudioEngine());

    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Plumo] Input format changed from 48000.0 Hz / 1 ch to "
                                                     "44100.0 Hz / 2 ch. Recreating engine before start."}));
    EXPECT_EQ(events(),
              (std::vector<std::string>{"device:usb-mic", "removeTap", "newEngine", "device:usb-mic",
                                        "removeTap", "installTap", "prepare", "start"}));
    EXPECT_NE(&engine(), prepared);
    EXPECT_TRUE(engine().isRunning());
    EXPECT_EQ(engine().tapFormat, (AudioFormat{44100, 2}));
    EXPECT_EQ(converters.inputs.back(), (AudioFormat{44100, 2}));
    EXPECT_EQ(manager().installedInputSampleRate(), 44100.0);
    EXPECT_EQ(manager().installedInputChannelCount(), 2u);
}

TEST_F(AudioCaptureTest, FormatLineWritesFractionalRatesExactly) {
    engineState().format = {44100.5, 1};
    manager().preconfigureAudioEngine();
    engineState().format = {96000, 1};
    ASSERT_TRUE(manager().startAudioEngine());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Plumo] Input format changed from 44100.5 Hz / 1 ch to "
                                                     "96000.0 Hz / 1 ch. Recreating engine before start."}));
}

TEST_F(AudioCaptureTest, UnchangedFormatStartsThePreparedEngineAsItIs) {
    manager().preconfigureAudioEngine();
    events().clear();
    ASSERT_TRUE(manager().startAudioEngine());
    EXPECT_EQ(events(), (std::vector<std::string>{"prepare", "start"}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(AudioCaptureTest, BareEngineMakesNoFormatComparison) {
    engineState().format = {44100, 2};
    ASSERT_TRUE(manager().startAudioEngine());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(events(), (std::vector<std::string>{"removeTap", "installTap", "prepare", "start"}));
    EXPECT_EQ(manager().installedInputSampleRate(), 44100.0);
}

TEST_F(AudioCaptureTest, FormatNotSupportedIsRetriedOnceOnAFreshEngine) {
    chooseUsbMicrophone();
    engineState().startErrors = {Error::soundServer(kFormatNotSupportedError, "first"),
                                 Error::soundServer(kFormatNotSupportedError, "second")};
    auto result = manager().startAudioEngine();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "second");
    EXPECT_EQ(log.countStartingWith(
                  "[Plumo] The sound server refused the input format. Recreating engine and retrying once."),
              1u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(events(), (std::vector<std::string>{"device:usb-mic", "removeTap", "installTap", "prepare",
                                                  "start", "removeTap", "newEngine", "device:usb-mic",
                                                  "removeTap", "installTap", "prepare", "start"}));
}

TEST_F(AudioCaptureTest, FormatNotSupportedOnceThenTheRetrySucceeds) {
    engineState().startErrors = {Error::soundServer(kFormatNotSupportedError, "not supported")};
    auto enginesBefore = h.audioEngines.engines.size();
    ASSERT_TRUE(manager().startAudioEngine());
    EXPECT_EQ(h.audioEngines.engines.size(), enginesBefore + 1);
    EXPECT_TRUE(engine().isRunning());
    EXPECT_TRUE(manager().hasAudioConverter());
}

TEST_F(AudioCaptureTest, OtherStartErrorsFailAtOnce) {
    // Only the server's "not supported" is a refused format: not its "invalid argument".
    const Error errors[] = {Error::soundServer(-3, "The sound server reported an error (Invalid argument)."),
                            Error::make("Device busy"),
                            Error{"other domain", "Pulse", kFormatNotSupportedError, {}}};
    for (const auto& error : errors) {
        SCOPED_TRACE(error.description);
        engineState().startErrors = {error};
        events().clear();
        auto result = manager().startAudioEngine();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, error.description);
        EXPECT_EQ(std::count(events().begin(), events().end(), "start"), 1);
        EXPECT_EQ(std::count(events().begin(), events().end(), "newEngine"), 0);
    }
    EXPECT_EQ(log.countStartingWith("[Plumo] The sound server refused"), 0u);
}

TEST_F(AudioCaptureTest, SelectedDeviceIsLookedUpAndAppliedToTheInputUnit) {
    struct Case {
        const char* name;
        const char* selected;
        bool listed;  // in availableInputDevices, else only in a fresh enumeration
        bool canChoose;
        std::int64_t errorCode;  // 0: the engine accepts the device
        std::vector<std::string> expectedEvents;
        std::optional<std::int64_t> expectedError;
    };
    const Case cases[] = {
        {"empty choice", "", true, true, 0, {}, std::nullopt},
        {"unknown identifier", "gone-mic", true, true, 0, {}, std::nullopt},
        {"listed device", "usb-mic", true, true, 0, {"device:usb-mic"}, std::nullopt},
        {"no input unit", "usb-mic", true, false, 0, {}, std::nullopt},
        {"refused by the engine", "usb-mic", true, true, -5, {"device:usb-mic"}, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chooseUsbMicrophone();
        h.settings->selectedInputDeviceUID.set(c.selected);
        engineState().canChooseDevice = c.canChoose;
        engineState().deviceError.reset();
        if (c.errorCode != 0)
            engineState().deviceError =
                Error::soundServer(c.errorCode, "The chosen microphone is not connected.");
        events().clear();
        auto result = manager().applySelectedInputDevice();
        EXPECT_EQ(events(), c.expectedEvents);
        if (c.expectedError) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().domain, kSoundServerErrorDomain);
            EXPECT_EQ(result.error().code, *c.expectedError);
            EXPECT_EQ(result.error().description, "The chosen microphone is not connected.");
        } else {
            EXPECT_TRUE(result);
        }
    }
}

TEST_F(AudioCaptureTest, UnknownSelectedDeviceStartsOnTheDefaultInput) {
    h.settings->selectedInputDeviceUID.set("gone-mic");
    ASSERT_TRUE(manager().startAudioEngine());
    EXPECT_EQ(
        std::count_if(events().begin(), events().end(), [](auto& e) { return e.starts_with("device:"); }), 0);
    EXPECT_TRUE(engine().isRunning());
}

TEST_F(AudioCaptureTest, RecreatingStopsRemovesTheTapAndForgetsTheFormat) {
    manager().setShouldCaptureForTesting(true);
    ASSERT_TRUE(manager().startAudioEngine());
    deliver(makeBuffer({48000, 1}, 100));
    auto* old = &engine();
    events().clear();

    manager().recreateAudioEngine();
    EXPECT_EQ(events(), (std::vector<std::string>{"stop", "removeTap", "newEngine"}));
    EXPECT_NE(&engine(), old);
    EXPECT_FALSE(manager().hasAudioConverter());
    EXPECT_FALSE(manager().installedInputSampleRate());
    EXPECT_FALSE(manager().installedInputChannelCount());
    EXPECT_FALSE(manager().audioEngineStarted());
    EXPECT_TRUE(manager().shouldCapture());
    EXPECT_EQ(manager().capturedSamplesForTesting().size(), 100u);
}

TEST_F(AudioCaptureTest, BuffersWhileNotCapturingNeverReachTheConverter) {
    manager().preconfigureAudioEngine();
    deliver(makeBuffer({48000, 1}, 4096));
    EXPECT_TRUE(converters.last->capacities().empty());
    EXPECT_TRUE(manager().capturedSamplesForTesting().empty());

    manager().setShouldCaptureForTesting(true);
    deliver(makeBuffer({48000, 1}, 1000, 0.5f));
    auto samples = manager().capturedSamplesForTesting();
    ASSERT_EQ(samples.size(), 1000u);
    EXPECT_EQ(samples.front(), 0.5f);
}

TEST_F(AudioCaptureTest, OutputCapacityFollowsTheFormula) {
    struct Case {
        AudioFormat format;
        std::uint32_t frames;
        std::uint32_t capacity;
    };
    const Case cases[] = {
        {{48000, 1}, 4096, 2389},  // 4096 x 16000 / 48000 + 1024 = 2389.33
        {{44100, 2}, 4096, 2510},  // 1486.08 + 1024
        {{16000, 1}, 4096, 5120},
        {{48000, 1}, 0, 1024},
    };
    manager().setShouldCaptureForTesting(true);
    for (const auto& c : cases) {
        engineState().format = c.format;
        manager().recreateAudioEngine();
        manager().preconfigureAudioEngine();
        deliver(makeBuffer(c.format, c.frames));
        EXPECT_EQ(converters.last->capacities(), std::vector<std::uint32_t>{c.capacity})
            << c.format.sampleRate;
    }
}

TEST_F(AudioCaptureTest, ConversionWithoutFramesOrWithAnErrorAppendsNothing) {
    manager().setShouldCaptureForTesting(true);
    converters.behaviour = [](const AudioPCMBuffer& in, float*, std::uint32_t) -> Result<std::uint32_t> {
        if (in.channels[0][0] < 0)
            return Error::make("The operation couldn't be completed. (-50)");
        return std::uint32_t{0};
    };
    manager().preconfigureAudioEngine();
    deliver(makeBuffer({48000, 1}, 4096, 0.5f));
    EXPECT_TRUE(log.lines().empty()) << "no frames is not an error";
    deliver(makeBuffer({48000, 1}, 4096, -0.5f));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[Plumo] AVAudioConverter error: The operation couldn't be completed. (-50)"}));
    EXPECT_TRUE(manager().capturedSamplesForTesting().empty());
}

TEST_F(AudioCaptureTest, ChunksAreAppendedInOrderOfArrival) {
    manager().setShouldCaptureForTesting(true);
    manager().preconfigureAudioEngine();
    auto tap = engine().tap;
    std::thread capture([&] {
        for (int i = 0; i < 50; ++i) tap(makeBuffer({48000, 1}, 10, static_cast<float>(i)));
    });
    capture.join();
    auto samples = manager().capturedSamplesForTesting();
    ASSERT_EQ(samples.size(), 500u);
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
}

// The capture thread keeps converting while the main thread rebuilds the engine:
// each buffer sees a whole converter or none (checked under ThreadSanitizer).
TEST_F(AudioCaptureTest, RebuildingWhileTheCaptureThreadConvertsIsSafe) {
    manager().setShouldCaptureForTesting(true);
    manager().preconfigureAudioEngine();
    auto tap = engine().tap;  // the old engine's tap keeps running, as a capture thread would
    std::atomic<bool> done{false};
    std::thread capture([&] {
        auto buffer = makeBuffer({48000, 1}, 64);
        while (!done) tap(buffer);
    });
    for (int i = 0; i < 200; ++i) {
        manager().recreateAudioEngine();
        manager().preconfigureAudioEngine();
    }
    done = true;
    capture.join();
    EXPECT_EQ(manager().capturedSamplesForTesting().size() % 64, 0u);
}

}  // namespace
}  // namespace plumo::test

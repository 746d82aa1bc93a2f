// The audio capture alone, on a fake engine and a converter whose answers the
// test chooses: getting the engine running, and the samples in and out.
#include "core/AudioCapture.h"
#include "fakes/FakeAudioEngine.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace plumo::test {
namespace {

// Collects every log line for the life of the test.
class LogLines {
  public:
    // The sink stays installed for the object's lifetime and collects every line under the mutex,
    // so lines logged from the audio queue or a capture thread are safe to read from the test
    // thread.
    LogLines() {
        setLogSink([this](std::string_view, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    // Clearing the sink keeps later logging from calling into a destroyed object.
    ~LogLines() { setLogSink({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Counts from a copy of the lines, so the lock is not held while counting.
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
    // A converter with a fixed output format whose convert calls the given behaviour and records
    // each capacity it was offered.
    ScriptedConverter(AudioFormat output, Behaviour behaviour)
        : output_(output), behaviour_(std::move(behaviour)) {}
    AudioFormat outputFormat() const override { return output_; }
    // The capacity is recorded under the lock because convert runs on whatever thread feeds the
    // tap, while capacities() is read from the test thread.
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
    // When fail is set, makeConverter still records the requested input format but returns no
    // converter, which the capture must treat as a failed pre-configuration.
    bool fail = false;
    // Copies min(frameLength, capacity) samples from channel 0 and reports that count, so a mono
    // buffer passes through unchanged.
    ScriptedConverter::Behaviour behaviour = [](const AudioPCMBuffer& in, float* out,
                                                std::uint32_t capacity) {
        std::uint32_t n = std::min(in.frameLength, capacity);
        std::copy_n(in.channels.at(0).begin(), n, out);
        return Result<std::uint32_t>(n);
    };
    std::vector<AudioFormat> inputs;
    // The converter most recently made; a test can replace behaviour before the converter is made,
    // and only converters made afterwards use the new one.
    std::shared_ptr<ScriptedConverter> last;

    std::shared_ptr<AudioConverter> makeConverter(AudioFormat input, AudioFormat output) override {
        inputs.push_back(input);
        if (fail)
            return nullptr;
        last = std::make_shared<ScriptedConverter>(output, behaviour);
        return last;
    }
};

// Fills every channel with `value`, so a test can tell the buffers apart in the taken samples; a
// zero channel count gives no channels at all.
AudioPCMBuffer makeBuffer(AudioFormat format, std::uint32_t frames, float value = 0.25f) {
    AudioPCMBuffer buffer{format, frames, {}};
    buffer.channels.assign(format.channelCount, std::vector<float>(frames, value));
    return buffer;
}

class AudioCaptureTest : public ::testing::Test {
  protected:
    // capture is built among the members before this body runs, so whatever its construction
    // recorded is cleared and each test sees only its own events.
    AudioCaptureTest() { events().clear(); }

    FakeAudioEngine::Shared& engineState() { return *engines.shared; }
    std::vector<std::string>& events() { return engineState().events; }
    FakeAudioEngine& engine() { return engines.current(); }

    // Pushes one buffer through the current tap and waits for the audio queue.
    void deliver(const AudioPCMBuffer& buffer) {
        // The tap runs on the test thread, and the sync then waits until the audio queue has
        // finished with the buffer.
        ASSERT_TRUE(engine().tap) << "no tap installed";
        engine().tap(buffer);
        capture.queue().sync([](const SerialQueue::Context&) {});
    }

    // The samples so far, as a recording's end takes them.
    std::vector<float> take() {
        std::vector<float> taken;
        bool onTheAudioQueue = false;
        // The take is checked to deliver its samples on the capture's own queue; the sync waits
        // for the callback before the flag is read.
        capture.take([&](std::vector<float> samples) {
            onTheAudioQueue = capture.queue().isCurrent();
            taken = std::move(samples);
        });
        capture.queue().sync([](const SerialQueue::Context&) {});
        EXPECT_TRUE(onTheAudioQueue);
        return taken;
    }

    LogLines log;
    ScriptedConverterFactory converters;
    FakeAudioEngineFactory engines;
    // Empty by default: the capture then records from no named device, and no "device:" event is
    // logged.
    std::optional<std::string> chosenDevice;  // what the capture is told to record from
    // The lambda reads chosenDevice at each call, so a test can change the device after the
    // capture is built.
    AudioCapture capture{engines, converters, [this] { return chosenDevice; }};
};

// --- Getting the engine ready ---------------------------------------------------

TEST_F(AudioCaptureTest, PreconfigurationInstallsTheTapAndPreparesWithoutStarting) {
    engineState().format = {44100, 2};
    chosenDevice = "usb-mic";
    capture.preconfigure();

    // The device is set, any old tap removed and a new one installed, then the engine is prepared;
    // "start" never appears.
    EXPECT_EQ(events(), (std::vector<std::string>{"device:usb-mic", "removeTap", "installTap", "prepare"}));
    EXPECT_EQ(engine().tapBufferSize, 4096u);
    EXPECT_EQ(engine().tapFormat, (AudioFormat{44100, 2}));
    ASSERT_EQ(converters.inputs.size(), 1u);
    EXPECT_EQ(converters.inputs[0], (AudioFormat{44100, 2}));
    // Whatever the input, the converter always outputs 16 kHz mono.
    EXPECT_EQ(converters.last->outputFormat(), (AudioFormat{16000, 1}));
    EXPECT_TRUE(capture.hasConverter());
    EXPECT_EQ(capture.installedSampleRate(), 44100.0);
    EXPECT_EQ(capture.installedChannelCount(), 2u);
    EXPECT_FALSE(engine().isRunning());

    // A second pre-configuration sees the converter and does nothing.
    events().clear();
    // The converter already in place makes a second pre-configuration a no-op.
    capture.preconfigure();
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
    // The first three cases (zero channels, zero rate, no converter) share one generic message,
    // while a refused device reports the engine's own message.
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
    chosenDevice = "usb-mic";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engineState().format = c.format;
        engineState().deviceError = c.deviceError;
        converters.fail = c.converterFails;
        auto before = log.lines().size();
        capture.preconfigure();
        auto lines = log.lines();
        // Each failure writes exactly one line, leaves no converter or tap, and the engine is
        // never prepared.
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_FALSE(capture.hasConverter());
        EXPECT_FALSE(engine().tap);
        EXPECT_EQ(std::count(events().begin(), events().end(), "prepare"), 0);
    }
}

// No microphone to read: the error as the engine gives it, and no converter left
// behind that would make the next start believe a tap is in place.
TEST_F(AudioCaptureTest, AnUnreadableFormatLeavesNoConverterAndIsReportedAsItIs) {
    capture.preconfigure();
    ASSERT_TRUE(capture.hasConverter());
    const Error gone = Error::soundServer(-6, "There is no microphone to record from.");
    // From here the engine can no longer report its input format.
    engineState().formatError = gone;

    // The tap cannot be installed without a format; the converter from the earlier
    // pre-configuration is dropped along with the tap.
    auto installed = capture.installTap();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().description, gone.description);
    EXPECT_FALSE(capture.hasConverter());
    EXPECT_FALSE(engine().tap);

    events().clear();
    // start fails with the same error and records no event; with no converter left there is no
    // installed format to compare with, so no format-change line is written.
    auto started = capture.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().description, gone.description);
    EXPECT_TRUE(events().empty()) << "neither rebuilt nor started";
    EXPECT_TRUE(log.lines().empty()) << "not taken for a change of format";
}

TEST_F(AudioCaptureTest, ChangedInputFormatIsLoggedThenTheEngineIsRebuiltOnTheChosenDevice) {
    chosenDevice = "usb-mic";
    engineState().format = {48000, 1};
    capture.preconfigure();
    auto* prepared = &engine();
    events().clear();

    engineState().format = {44100, 2};
    // The installed 48 kHz mono no longer matches the new 44.1 kHz stereo: one line is logged, and
    // the engine is replaced and set up again on usb-mic before it starts.
    ASSERT_TRUE(capture.start());

    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Plumo] Input format changed from 48000.0 Hz / 1 ch to "
                                                     "44100.0 Hz / 2 ch. Recreating engine before start."}));
    EXPECT_EQ(events(),
              (std::vector<std::string>{"device:usb-mic", "removeTap", "newEngine", "device:usb-mic",
                                        "removeTap", "installTap", "prepare", "start"}));
    EXPECT_NE(&engine(), prepared);
    EXPECT_TRUE(engine().isRunning());
    EXPECT_EQ(engine().tapFormat, (AudioFormat{44100, 2}));
    EXPECT_EQ(converters.inputs.back(), (AudioFormat{44100, 2}));
    EXPECT_EQ(capture.installedSampleRate(), 44100.0);
    EXPECT_EQ(capture.installedChannelCount(), 2u);
}

TEST_F(AudioCaptureTest, FormatLineWritesFractionalRatesExactly) {
    // The first rate has a fractional part and the second has none; the line writes each with one
    // decimal place, as 44100.5 and 96000.0.
    engineState().format = {44100.5, 1};
    capture.preconfigure();
    engineState().format = {96000, 1};
    ASSERT_TRUE(capture.start());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Plumo] Input format changed from 44100.5 Hz / 1 ch to "
                                                     "96000.0 Hz / 1 ch. Recreating engine before start."}));
}

TEST_F(AudioCaptureTest, UnchangedFormatStartsThePreparedEngineAsItIs) {
    capture.preconfigure();
    events().clear();
    ASSERT_TRUE(capture.start());
    // With the format unchanged the prepared engine is only prepared again and started: no new
    // engine, no log line.
    EXPECT_EQ(events(), (std::vector<std::string>{"prepare", "start"}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(AudioCaptureTest, BareEngineMakesNoFormatComparison) {
    engineState().format = {44100, 2};
    ASSERT_TRUE(capture.start());
    EXPECT_TRUE(log.lines().empty());
    // With no converter installed, start installs the tap directly and compares nothing; with no
    // chosen device no "device:" event appears.
    EXPECT_EQ(events(), (std::vector<std::string>{"removeTap", "installTap", "prepare", "start"}));
    EXPECT_EQ(capture.installedSampleRate(), 44100.0);
}

// Both starts fail with the sound server's not-supported code: the capture retries once on a new
// engine, then returns the second error.
TEST_F(AudioCaptureTest, FormatNotSupportedIsRetriedOnceOnAFreshEngine) {
    chosenDevice = "usb-mic";
    engineState().startErrors = {Error::soundServer(kFormatNotSupportedError, "first"),
                                 Error::soundServer(kFormatNotSupportedError, "second")};
    auto result = capture.start();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "second");
    EXPECT_EQ(log.countStartingWith(
                  "[Plumo] The sound server refused the input format. Recreating engine and retrying once."),
              1u);
    EXPECT_EQ(log.lines().size(), 1u);
    // The second half repeats the whole setup on the new engine, after removing the old engine's
    // tap.
    EXPECT_EQ(events(), (std::vector<std::string>{"device:usb-mic", "removeTap", "installTap", "prepare",
                                                  "start", "removeTap", "newEngine", "device:usb-mic",
                                                  "removeTap", "installTap", "prepare", "start"}));
}

TEST_F(AudioCaptureTest, FormatNotSupportedOnceThenTheRetrySucceeds) {
    engineState().startErrors = {Error::soundServer(kFormatNotSupportedError, "not supported")};
    auto enginesBefore = engines.engines.size();
    ASSERT_TRUE(capture.start());
    // The retry made exactly one new engine, which then ran with a converter in place.
    EXPECT_EQ(engines.engines.size(), enginesBefore + 1);
    EXPECT_TRUE(engine().isRunning());
    EXPECT_TRUE(capture.hasConverter());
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
        auto result = capture.start();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, error.description);
        // One start and no new engine for each of these errors.
        EXPECT_EQ(std::count(events().begin(), events().end(), "start"), 1);
        EXPECT_EQ(std::count(events().begin(), events().end(), "newEngine"), 0);
    }
    EXPECT_EQ(log.countStartingWith("[Plumo] The sound server refused"), 0u);
}

// A recording starts the engine once; its end stops only an engine a recording started.
TEST_F(AudioCaptureTest, RecordingsStartTheEngineOnceAndStopOnlyWhatTheyStarted) {
    // With nothing started, end does nothing.
    capture.end();
    EXPECT_TRUE(events().empty()) << "nothing started, nothing stopped";

    ASSERT_TRUE(capture.startIfStopped());
    // The second call sees the engine running and does not start it again.
    ASSERT_TRUE(capture.startIfStopped());
    EXPECT_EQ(std::count(events().begin(), events().end(), "start"), 1);
    EXPECT_TRUE(capture.engineStarted());

    capture.begin();
    EXPECT_TRUE(capture.isCapturing());
    // end stops the engine that startIfStopped started and keeps the tap and converter.
    capture.end();
    EXPECT_FALSE(capture.isCapturing());
    EXPECT_FALSE(capture.engineStarted());
    EXPECT_FALSE(engine().isRunning());
    EXPECT_TRUE(capture.hasConverter()) << "the tap stays for the next start";

    // An engine started outside a recording is not a recording's to stop.
    ASSERT_TRUE(capture.start());
    events().clear();
    capture.end();
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(engine().isRunning());

    // A failed start leaves the engine unmarked.
    engine().stop();
    // After the rebuild, a start that fails leaves engineStarted false, so a later end will not
    // stop anything.
    capture.recreate();
    engineState().startErrors = {Error::make("Device busy")};
    EXPECT_FALSE(capture.startIfStopped());
    EXPECT_FALSE(capture.engineStarted());
}

TEST_F(AudioCaptureTest, RecreatingStopsRemovesTheTapAndForgetsTheFormat) {
    capture.begin();
    ASSERT_TRUE(capture.startIfStopped());
    deliver(makeBuffer({48000, 1}, 100));
    auto* old = &engine();
    events().clear();

    // The rebuild stops the engine, removes its tap, makes a new engine and forgets the installed
    // format, yet capturing goes on and the 100 samples already kept survive.
    capture.recreate();
    EXPECT_EQ(events(), (std::vector<std::string>{"stop", "removeTap", "newEngine"}));
    EXPECT_NE(&engine(), old);
    EXPECT_FALSE(capture.hasConverter());
    EXPECT_FALSE(capture.installedSampleRate());
    EXPECT_FALSE(capture.installedChannelCount());
    EXPECT_FALSE(capture.engineStarted());
    EXPECT_TRUE(capture.isCapturing());
    EXPECT_EQ(take().size(), 100u);
}

// --- The samples ----------------------------------------------------------------

TEST_F(AudioCaptureTest, BuffersWhileNotCapturingNeverReachTheConverter) {
    capture.preconfigure();
    deliver(makeBuffer({48000, 1}, 4096));
    // No capacities were recorded, so the buffer delivered before begin never reached the
    // converter.
    EXPECT_TRUE(converters.last->capacities().empty());
    EXPECT_TRUE(take().empty());

    capture.begin();
    deliver(makeBuffer({48000, 1}, 1000, 0.5f));
    capture.end();
    deliver(makeBuffer({48000, 1}, 4096));
    // Of the three buffers, only the one delivered between begin and end was converted.
    EXPECT_EQ(converters.last->capacities().size(), 1u);
    auto samples = take();
    ASSERT_EQ(samples.size(), 1000u);
    EXPECT_EQ(samples.front(), 0.5f);
}

// A take hands over what the recording holds; whatever lands after it (a buffer
// the capture thread was still converting) is dropped when the next recording begins.
TEST_F(AudioCaptureTest, TakeHandsOverTheSamplesAndTheNextRecordingStartsEmpty) {
    capture.preconfigure();
    capture.begin();
    deliver(makeBuffer({48000, 1}, 300, 0.25f));
    deliver(makeBuffer({48000, 1}, 200, 0.5f));
    capture.end();
    std::vector<float> first = take();
    ASSERT_EQ(first.size(), 500u);
    EXPECT_EQ(first[299], 0.25f);
    EXPECT_EQ(first[300], 0.5f);
    // The second take finds nothing: the samples are handed over only once.
    EXPECT_TRUE(take().empty()) << "handed over once";

    // Still capturing after the take, as when a new recording starts at once.
    capture.begin();
    deliver(makeBuffer({48000, 1}, 70));
    // A take while capturing hands over the 70 samples; the 30 delivered after it are dropped by
    // the next begin, so the second recording holds only its own 40.
    std::vector<float> left = take();
    deliver(makeBuffer({48000, 1}, 30));  // lands after the take
    capture.begin();
    deliver(makeBuffer({48000, 1}, 40, 0.75f));
    EXPECT_EQ(left.size(), 70u);
    std::vector<float> second = take();
    ASSERT_EQ(second.size(), 40u);
    EXPECT_EQ(second.front(), 0.75f);
}

TEST_F(AudioCaptureTest, OutputCapacityFollowsTheFormula) {
    struct Case {
        AudioFormat format;
        std::uint32_t frames;
        std::uint32_t capacity;
    };
    // Capacity is frames x 16000 / rate + 1024, truncated: 4096 x 16000 / 48000 = 1365.33 gives
    // 2389; 1486.08 gives 2510; at 16 kHz 4096 gives 5120; zero frames give 1024.
    const Case cases[] = {
        {{48000, 1}, 4096, 2389},  // 4096 x 16000 / 48000 + 1024 = 2389.33
        {{44100, 2}, 4096, 2510},  // 1486.08 + 1024
        {{16000, 1}, 4096, 5120},
        {{48000, 1}, 0, 1024},
    };
    capture.begin();
    for (const auto& c : cases) {
        engineState().format = c.format;
        // Each case rebuilds and pre-configures on its format, so the converter is new and records
        // exactly one capacity.
        capture.recreate();
        capture.preconfigure();
        deliver(makeBuffer(c.format, c.frames));
        EXPECT_EQ(converters.last->capacities(), std::vector<std::uint32_t>{c.capacity})
            << c.format.sampleRate;
    }
}

TEST_F(AudioCaptureTest, ConversionWithoutFramesOrWithAnErrorAppendsNothing) {
    capture.begin();
    // The sign of the first sample picks the answer: a positive buffer converts to zero frames, a
    // negative one fails.
    converters.behaviour = [](const AudioPCMBuffer& in, float*, std::uint32_t) -> Result<std::uint32_t> {
        if (in.channels[0][0] < 0)
            return Error::make("The operation couldn't be completed. (-50)");
        return std::uint32_t{0};
    };
    capture.preconfigure();
    deliver(makeBuffer({48000, 1}, 4096, 0.5f));
    EXPECT_TRUE(log.lines().empty()) << "no frames is not an error";
    deliver(makeBuffer({48000, 1}, 4096, -0.5f));
    // Only the failed conversion is logged, with its error, and neither buffer adds samples.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[Plumo] Audio conversion error: The operation couldn't be completed. (-50)"}));
    EXPECT_TRUE(take().empty());
}

TEST_F(AudioCaptureTest, ChunksAreAppendedInOrderOfArrival) {
    capture.begin();
    capture.preconfigure();
    auto tap = engine().tap;
    // The tap is called from another thread with values 0 to 49; ascending samples show the chunks
    // kept in the order they arrived.
    std::thread captureThread([&] {
        for (int i = 0; i < 50; ++i) tap(makeBuffer({48000, 1}, 10, static_cast<float>(i)));
    });
    captureThread.join();
    auto samples = take();
    ASSERT_EQ(samples.size(), 500u);
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
}

// The capture thread keeps converting while the main thread rebuilds the engine:
// each buffer sees a whole converter or none (checked under ThreadSanitizer).
TEST_F(AudioCaptureTest, RebuildingWhileTheCaptureThreadConvertsIsSafe) {
    capture.begin();
    capture.preconfigure();
    // The tap belongs to the first engine; it keeps being called from another thread while the
    // capture replaces engine and converter 200 times.
    auto tap = engine().tap;  // the old engine's tap keeps running, as a capture thread would
    std::atomic<bool> done{false};
    std::thread captureThread([&] {
        auto buffer = makeBuffer({48000, 1}, 64);
        while (!done) tap(buffer);
    });
    for (int i = 0; i < 200; ++i) {
        capture.recreate();
        capture.preconfigure();
    }
    done = true;
    captureThread.join();
    // With 64 frames the capacity is 64 x 16000 / 48000 + 1024 = 1045, so a buffer that meets a
    // converter yields all 64 samples; a total that is a multiple of 64 means no buffer came out
    // partly converted.
    EXPECT_EQ(take().size() % 64, 0u);
}

}  // namespace
}  // namespace plumo::test

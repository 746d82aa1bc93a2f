// Audio capture against a real sound server, alone and inside the transcription
// manager: a private PulseAudio daemon with pipe sources fed known audio.

#include "ManagerHarness.h"
#include "core/AudioCapture.h"
#include "platform/Log.h"
#include "platform/pulse/PulseAudioEngine.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/SoxrConverter.h"
#include "support/Eventually.h"
#include "support/sound/CaptureProbe.h"
#include "support/sound/PulseServer.h"
#include "support/sound/ToneAnalysis.h"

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

// Counts the indices where the previous sample is below zero and the current one is zero or above,
// so a pure tone of f Hz gives about f crossings per second; fewer than two samples give 0.
std::size_t upwardZeroCrossings(const std::vector<float>& samples) {
    std::size_t n = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) n += samples[i - 1] < 0 && samples[i] >= 0;
    return n;
}

// Each test gets its own private sound server, a connection and hardware view on it, the real
// engine and resampler factories wrapped in a CaptureProbe, and a manager harness; members are
// built in declaration order, so the server exists before the connection is made.
class AudioCapturePulseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(server.ok()) << "the private sound server did not start";
        // Lines are appended under logMutex, so a line logged off the main thread cannot race with
        // a read through logged().
        setLogSink([this](std::string_view, std::string_view line) {
            std::lock_guard lock(logMutex);
            logLines.emplace_back(line);
        });
    }
    // The feeder thread captures this and calls server.feed, so it is joined before the fixture's
    // members can go away.
    void TearDown() override {
        if (feeder.joinable())
            feeder.join();
        // Clearing the sink stops later logging from calling into this fixture after it is
        // destroyed.
        setLogSink({});
    }

    TranscriptionManager& startManager() {
        // Undecided at start-up, so that the start-up task leaves the engine bare;
        // the test grants access itself below.
        h.microphone.current = MicrophoneAuthorizationStatus::notDetermined;
        // The manager runs on the real hardware, with the probe's counting factories in place of
        // the bare ones.
        return h.startOn(hardware, probe.engines(), probe.converters());
    }

    // The samples so far, as a recording's end takes them.
    static std::vector<float> takeFrom(AudioCapture& capture) {
        std::vector<float> taken;
        // The callback receives the samples on the audio queue; the sync that follows returns only
        // after that queue has run it, so taken is filled by the time it is returned.
        capture.take([&](std::vector<float> samples) { taken = std::move(samples); });
        capture.queue().sync([](const SerialQueue::Context&) {});
        return taken;
    }

    // Runs the main thread's work until `done` holds (device changes arrive from the server).
    template <class Condition>
    bool mainThreadUntil(Condition&& done) {
        // Returns false if `done` still does not hold after ten seconds.
        return h.scheduler.runUntil(std::forward<Condition>(done), std::chrono::seconds(10));
    }

    std::vector<std::string> listedNames() {
        std::vector<std::string> names;
        for (const auto& device : h.manager->availableInputDevices()) names.push_back(device.name);
        return names;
    }

    // Only one feeder runs at a time: the previous one is joined first. The source is copied and
    // the samples moved into the thread, which then owns them while it writes into the pipe and
    // the test waits for tap buffers.
    void feedInBackground(const std::string& source, std::vector<float> samples) {
        if (feeder.joinable())
            feeder.join();
        feeder = std::thread([this, source, samples = std::move(samples)] { server.feed(source, samples); });
    }

    std::vector<std::string> logged() {
        std::lock_guard lock(logMutex);
        return logLines;
    }

    PulseServer server;
    std::shared_ptr<PulseConnection> connection = std::make_shared<PulseConnection>("plumo-pulse-test");
    PulseAudioHardware hardware{connection};
    PulseAudioEngineFactory engines;
    SoxrConverterFactory converters;
    // Counts the engines made, the tap buffers that arrive and the samples kept.
    CaptureProbe probe{engines, converters};
    ManagerHarness h;
    std::thread feeder;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(AudioCapturePulseTest, StereoToneAt48kHzBecomesTheSameToneAt16kHzMono) {
    // addPipeSource answers with a module index, negative on failure; some tests keep it to unload
    // the source later.
    ASSERT_GE(server.addPipeSource("usb_mic", 48000, 2), 0);
    server.setDefaultSource("usb_mic");
    AudioCapture capture(probe.engines(), probe.converters(),
                         [] { return std::optional<std::string>("usb_mic"); });
    // Pre-configuration reads the source's format and installs the tap without starting, which the
    // three checks below confirm: 48 kHz, two channels.
    capture.preconfigure();
    ASSERT_TRUE(capture.hasConverter()) << "pre-configuration installs the tap";
    ASSERT_EQ(capture.installedSampleRate(), 48000.0);
    ASSERT_EQ(capture.installedChannelCount(), 2u);
    capture.begin();
    ASSERT_TRUE(capture.startIfStopped());

    // 24 buffers of 4096 frames are 98304 frames, which at 48 kHz last 2.048 s.
    constexpr std::uint32_t kBuffers = 24;  // 2.048 s, whole tap buffers
    feedInBackground("usb_mic", sineWave(1000, kBuffers * 4096 / 48000.0, 48000, 2));
    ASSERT_TRUE(eventually([&] { return probe.buffers() >= kBuffers; }));
    capture.end();
    EXPECT_FALSE(capture.engine().isRunning());

    auto samples = takeFrom(capture);
    // 2.048 s at 16 kHz, less what the resampler still holds: it works in blocks of
    // about 1100 output samples and keeps its filter's delay (together under 0.11 s).
    constexpr std::size_t expected = kBuffers * 4096 / 3;
    EXPECT_LE(samples.size(), expected);
    // The lower bound is 32768 - 1750 = 31018 samples.
    EXPECT_GE(samples.size(), expected - kResamplerHoldBack);
    // The first 1600 samples (0.1 s at 16 kHz) are left out, so the resampler's start-up does not
    // count against the tone checks.
    std::vector<float> steady(samples.begin() + 1600, samples.end());
    EXPECT_GT(tonePower(steady, 1000, 16000), 0.95);
    double seconds = static_cast<double>(steady.size()) / 16000;
    // About 1.94 s of steady tone should give about 1940 upward crossings of a 1 kHz sine, within
    // 3.
    EXPECT_NEAR(static_cast<double>(upwardZeroCrossings(steady)), 1000 * seconds, 3);
}

TEST_F(AudioCapturePulseTest, BuffersWhileNotCapturingAddNothing) {
    ASSERT_GE(server.addPipeSource("mic", 48000, 1), 0);
    server.setDefaultSource("mic");
    AudioCapture capture(probe.engines(), probe.converters(),
                         [] { return std::optional<std::string>("mic"); });
    // start runs the engine without begin, so its buffers reach the tap but are not kept.
    ASSERT_TRUE(capture.start());

    feedInBackground("mic", sineWave(1000, 4 * 4096 / 48000.0, 48000, 1));
    ASSERT_TRUE(eventually([&] { return probe.buffers() >= 4; }));
    // Four buffers arrived and were counted by the probe, yet nothing was kept.
    EXPECT_TRUE(takeFrom(capture).empty());

    capture.begin();
    feedInBackground("mic", sineWave(1000, 4 * 4096 / 48000.0, 48000, 1));
    ASSERT_TRUE(eventually([&] { return probe.buffers() >= 8; }));
    // The engine is stopped before the take, so no further buffer can land while it is taken.
    capture.engine().stop();
    EXPECT_FALSE(takeFrom(capture).empty());
}

TEST_F(AudioCapturePulseTest, SourceReloadedInAnotherFormatRebuildsTheEngineBeforeTheNextRecording) {
    int module = server.addPipeSource("mic", 48000, 1);
    ASSERT_GE(module, 0);
    server.setDefaultSource("mic");
    h.makeShippedModel();  // so that a recording can start
    auto& manager = startManager();
    ASSERT_EQ(h.settings->selectedInputDeviceUID(), "mic");
    ASSERT_TRUE(manager.audioCapture().start());
    // Stopped again at once, so what remains is an engine prepared for 48 kHz mono.
    manager.audioCapture().engine().stop();
    AudioDeviceID before = manager.availableInputDevices().at(0).deviceID;

    // The same source name comes back at 44.1 kHz stereo, which the server reports as a different
    // device.
    ASSERT_TRUE(server.unloadModule(module));
    ASSERT_GE(server.addPipeSource("mic", 44100, 2), 0);
    server.setDefaultSource("mic");
    // The device list follows: the same microphone under a new device id.
    ASSERT_TRUE(mainThreadUntil([&] {
        const auto& devices = manager.availableInputDevices();
        return devices.size() == 1 && devices[0].deviceID != before;
    }));
    int enginesBefore = probe.enginesMade();

    manager.isAuthorized.set(true);
    h.settings->muteSystemAudioWhileRecording.set(false);  // no speakers here to mute
    // The probe's sample count before the recording, so that only samples taken after it are
    // measured below.
    const std::size_t capturedBefore = probe.samples();
    manager.startRecording();
    ASSERT_TRUE(manager.isRecording()) << describe(manager.problem());
    // Exactly one line: the format check in startRecording found 48000 Hz / 1 ch installed and
    // 44100 Hz / 2 ch offered.
    EXPECT_EQ(logged(),
              (std::vector<std::string>{"[Plumo] Input format changed from 48000.0 Hz / 1 ch to 44100.0 "
                                        "Hz / 2 ch. Recreating engine before start."}));
    // Exactly one new engine, made for the rebuild.
    EXPECT_EQ(probe.enginesMade(), enginesBefore + 1);
    EXPECT_EQ(manager.audioCapture().installedSampleRate(), 44100.0);
    EXPECT_EQ(manager.audioCapture().installedChannelCount(), 2u);

    // The new engine records at the new format.
    const std::size_t buffersBefore = probe.buffers();
    feedInBackground("mic", sineWave(1000, 4 * 4096 / 44100.0, 44100, 2));
    ASSERT_TRUE(eventually([&] { return probe.buffers() >= buffersBefore + 4; }));
    // 4 x 4096 frames at 44.1 kHz give 262144000 / 44100 = 5944 samples at 16 kHz in integer
    // arithmetic; less the 1750 the resampler may hold, at least 4194 must have arrived.
    EXPECT_GE(probe.samples() - capturedBefore, 4u * 4096 * 16000 / 44100 - kResamplerHoldBack);
    manager.stopRecording();
}

TEST_F(AudioCapturePulseTest, MicrophonesAreListedBuiltInFirstThenByName) {
    // In the server's order: beta, Alpha, Zeta; and an output, whose monitor is not listed.
    ASSERT_GE(server.addNullSink("speakers"), 0);
    ASSERT_GE(server.addPipeSource("beta_mic", 48000, 1, {{"device.description", "beta"}}), 0);
    ASSERT_GE(server.addPipeSource("alpha_mic", 48000, 1, {{"device.description", "Alpha"}}), 0);
    ASSERT_GE(server.addPipeSource("zeta_mic", 48000, 1,
                                   {{"device.description", "Zeta"}, {"device.form_factor", "internal"}}),
              0);
    auto& manager = startManager();
    // The internal Zeta comes first although the server added it last; Alpha and beta follow by
    // name.
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"Zeta", "Alpha", "beta"}));
    const auto& devices = manager.availableInputDevices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].id, "zeta_mic");
    EXPECT_TRUE(devices[0].isBuiltIn);
    EXPECT_FALSE(devices[1].isBuiltIn);
    EXPECT_FALSE(devices[2].isBuiltIn);
}

TEST_F(AudioCapturePulseTest, ListFollowsMicrophonesComingAndGoing) {
    ASSERT_GE(server.addPipeSource("laptop_mic", 48000, 1, {{"device.description", "Laptop"}}), 0);
    startManager();
    ASSERT_EQ(listedNames(), std::vector<std::string>{"Laptop"});

    int usb = server.addPipeSource("usb_mic", 48000, 1, {{"device.description", "USB"}});
    ASSERT_GE(usb, 0);
    // The list changes with no call from the test: the refresh comes from the server's device
    // events, handled on the main thread.
    EXPECT_TRUE(mainThreadUntil([&] { return listedNames().size() == 2; })) << "no refresh on arrival";
    ASSERT_TRUE(server.unloadModule(usb));
    EXPECT_TRUE(mainThreadUntil([&] { return listedNames().size() == 1; })) << "no refresh on departure";
    EXPECT_EQ(listedNames(), std::vector<std::string>{"Laptop"});
}

TEST_F(AudioCapturePulseTest, UnpluggingTheChosenMicrophoneFallsBackToTheBuiltInOne) {
    ASSERT_GE(server.addPipeSource("laptop_mic", 44100, 1,
                                   {{"device.description", "Laptop"}, {"device.form_factor", "internal"}}),
              0);
    int usb =
        server.addPipeSource("usb_mic", 48000, 2, {{"device.description", "USB"}, {"device.bus", "usb"}});
    ASSERT_GE(usb, 0);
    auto& manager = startManager();
    manager.isAuthorized.set(true);
    // Choosing the USB microphone makes the manager rebuild and pre-configure on it, at 48 kHz
    // stereo.
    h.settings->selectedInputDeviceUID.set("usb_mic");
    h.scheduler.runUntilIdle();  // the manager follows the choice: rebuilt on it and prepared
    ASSERT_EQ(manager.audioCapture().installedSampleRate(), 48000.0);
    int enginesBefore = probe.enginesMade();

    // With the chosen microphone gone, the setting moves to the built-in one, is stored in the
    // defaults, and the engine is rebuilt and pre-configured at 44.1 kHz mono.
    ASSERT_TRUE(server.unloadModule(usb));
    ASSERT_TRUE(mainThreadUntil([&] { return h.settings->selectedInputDeviceUID() == "laptop_mic"; }));
    EXPECT_EQ(h.defaults.stringForKey("selectedInputDeviceUID"), "laptop_mic");
    EXPECT_EQ(probe.enginesMade(), enginesBefore + 1) << "rebuilt on the new device";
    EXPECT_EQ(manager.audioCapture().installedSampleRate(), 44100.0) << "and pre-configured there";
    EXPECT_EQ(manager.audioCapture().installedChannelCount(), 1u);
}

// The settings' lookup of the microphone to use when none is stored.
TEST_F(AudioCapturePulseTest, DefaultMicrophoneSettingComesFromTheServer) {
    // Each case builds fresh settings on empty defaults while the USB source is the server's
    // default, then checks which microphone the settings answer with.
    struct Case {
        const char* name;
        bool withInternal;
        const char* expected;
    };
    const Case cases[] = {
        {"built-in and external, external is the default", true, "laptop_mic"},
        {"only an external one, the default", false, "usb_mic"},
    };
    ASSERT_GE(server.addNullSink("speakers"), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sources are added anew in each case and unloaded at its end, so no case sees
        // another's microphones.
        int usb = server.addPipeSource("usb_mic", 48000, 1, {{"device.bus", "usb"}});
        int laptop = c.withInternal
                         ? server.addPipeSource("laptop_mic", 48000, 1, {{"device.form_factor", "internal"}})
                         : -1;
        server.setDefaultSource("usb_mic");
        // Fresh empty defaults, so the setting has nothing stored and must compute its answer.
        MemoryDefaults defaults;
        SettingsManager settings(defaults, hardware, h.loginItem);
        EXPECT_EQ(settings.selectedInputDeviceUID(), c.expected);
        EXPECT_FALSE(defaults.stringForKey("selectedInputDeviceUID"))
            << "the computed default is not written";
        // The results of unloading are not checked; a leftover source would show in the next
        // case's answer.
        server.unloadModule(usb);
        if (laptop >= 0)
            server.unloadModule(laptop);
    }
    // Only the output's monitor: no microphone at all.
    MemoryDefaults defaults;
    // With only the null sink's monitor left, the answer is the empty string.
    SettingsManager settings(defaults, hardware, h.loginItem);
    EXPECT_EQ(settings.selectedInputDeviceUID(), "");
}

}  // namespace
}  // namespace plumo::test

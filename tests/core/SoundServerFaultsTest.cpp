// Dictation while the sound server misbehaves as it does on a desktop: restarts
// that number the devices anew, a server that stops answering, microphones that
// vanish (mid-recording too). Real engine, real converter, a private PulseAudio
// daemon; only the speech engine is a fake.

#include "ManagerHarness.h"
#include "platform/pulse/PulseAudioEngine.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseMicrophoneAuthorization.h"
#include "platform/pulse/SoxrConverter.h"
#include "support/sound/CaptureProbe.h"
#include "support/sound/PulseServer.h"
#include "support/sound/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace plumo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t kRate = 48000;

class SoundServerFaultsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << "the private sound server did not start"; }
    void TearDown() override {
        server.resume();
        joinFeeder();
    }

    // Authorised, the model ready, the device list read, the engine prepared.
    TranscriptionManager& startManager(MicrophoneAuthorization* microphone = nullptr) {
        h.makeShippedModel();
        return h.startOn(hardware, probe.engines(), probe.converters(), microphone);
    }

    // Runs the main thread's work until `done` holds; the server's news arrive from other threads.
    template <class Condition>
    bool mainThreadUntil(Condition&& done, milliseconds timeout = seconds(15)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            h.scheduler.runUntilIdle();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    void feedInBackground(const std::string& source, std::vector<float> samples) {
        joinFeeder();
        feeder = std::thread([this, source, samples = std::move(samples)] { server.feed(source, samples); });
    }
    void joinFeeder() {
        if (feeder.joinable())
            feeder.join();
    }

    std::string error() { return describe(h.manager->problem()); }

    // Starts a recording, plays half a second of a 1 kHz tone into `source` and,
    // unless `stop` is false, stops: true when the recording started and
    // captured the tone.
    bool dictateTone(const std::string& source, bool stop = true) {
        auto& manager = *h.manager;
        recordingStart = probe.samples();
        manager.startRecording();
        if (!manager.isRecording())
            return false;
        feedInBackground(source, sineWave(1000, 0.5, kRate, 1));
        bool captured = mainThreadUntil([&] { return capturedSoFar() >= 6000; });
        if (stop)
            manager.stopRecording();
        joinFeeder();
        return captured;
    }

    // What the running recording has captured so far.
    std::size_t capturedSoFar() const { return probe.samples() - recordingStart; }

    // The last recording the speech engine was given, without the silence around it.
    std::vector<float> lastTranscribedAudio() {
        auto& calls = h.speechEngines.created.back()->calls;
        if (calls.empty())
            return {};
        const auto& samples = calls.back().samples;
        return samples.size() > 16000 ? std::vector<float>(samples.begin() + 8000, samples.end() - 8000)
                                      : std::vector<float>{};
    }

    PulseServer server;
    PulseAudioHardware hardware{std::make_shared<PulseConnection>("plumo-pulse-test")};
    PulseAudioEngineFactory engines;
    SoxrConverterFactory converters;
    CaptureProbe probe{engines, converters};
    std::size_t recordingStart = 0;  // the probe's count when the last recording started
    ManagerHarness h;
    std::thread feeder;
};

// The speakers' monitor takes index 0, so the microphone's index depends on
// what else the server has loaded.
void loadDevices(PulseServer& server, bool withOtherMicrophone) {
    ASSERT_GE(server.addNullSink("speakers"), 0);
    if (withOtherMicrophone) {
        ASSERT_GE(server.addPipeSource("webcam_mic", kRate, 1), 0);
    }
    ASSERT_GE(server.addPipeSource("mic", kRate, 1, {{"device.description", "Microphone"}}), 0);
    server.setDefaultSink("speakers");
    server.setDefaultSource("mic");
}

TEST_F(SoundServerFaultsTest, DictationGoesOnAfterRestartsThatNumberTheMicrophoneAnew) {
    loadDevices(server, /*withOtherMicrophone=*/true);
    auto& manager = startManager();
    ASSERT_EQ(h.settings->selectedInputDeviceUID(), "mic");
    ASSERT_TRUE(dictateTone("mic")) << error();
    ASSERT_TRUE(mainThreadUntil([&] { return manager.transcriptionHistory().size() == 1; }));
    AudioDeviceID before = 0;
    for (const auto& device : manager.availableInputDevices()) {
        if (device.id == "mic")
            before = device.deviceID;
    }

    // Restarted while idle, and again in the middle of a recording.
    for (bool whileRecording : {false, true}) {
        SCOPED_TRACE(whileRecording ? "restart during a recording" : "restart while idle");
        std::size_t entries = manager.transcriptionHistory().size();
        if (whileRecording) {
            ASSERT_TRUE(dictateTone("mic", /*stop=*/false)) << error();
        }
        ASSERT_TRUE(server.restart());
        // Numbered differently from the server before it each time.
        loadDevices(server, /*withOtherMicrophone=*/whileRecording);
        if (whileRecording) {
            // The recording ends with what it had.
            manager.stopRecording();
            ASSERT_TRUE(
                mainThreadUntil([&] { return manager.transcriptionHistory().size() == entries + 1; }));
            entries += 1;
        }
        // The device list follows the new server on its own: same identifier, new number.
        auto listedMic = [&]() -> AudioDeviceID {
            for (const auto& device : manager.availableInputDevices()) {
                if (device.id == "mic")
                    return device.deviceID;
            }
            return 0;
        };
        ASSERT_TRUE(mainThreadUntil([&] { return listedMic() != 0 && listedMic() != before; }));

        ASSERT_TRUE(dictateTone("mic")) << error();
        EXPECT_EQ(manager.problem(), std::nullopt);
        ASSERT_TRUE(mainThreadUntil([&] { return manager.transcriptionHistory().size() == entries + 1; }));
        EXPECT_GT(tonePower(lastTranscribedAudio(), 1000, 16000), 0.5)
            << "the microphone's own tone, not silence";
        before = listedMic();
    }
}

TEST_F(SoundServerFaultsTest, AStoppedServerNeverHoldsTheMainThread) {
    loadDevices(server, false);
    auto& manager = startManager();
    ASSERT_TRUE(dictateTone("mic")) << error();
    ASSERT_TRUE(mainThreadUntil([&] { return manager.transcriptionHistory().size() == 1; }));

    server.pause();
    // The first call finds out, within its deadline; the calls after it are told at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto begin = std::chrono::steady_clock::now();
        manager.startRecording();
        auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_FALSE(manager.isRecording());
        EXPECT_EQ(manager.problem(),
                  (Problem{Problem::Kind::audioEngineFailed, "The sound server does not answer."}));
        // Bounds far above what is needed, far below a hang.
        EXPECT_LT(took, attempt == 0 ? seconds(5) : milliseconds(500));
    }
    // The device list too: a refresh returns instead of waiting for the server.
    auto begin = std::chrono::steady_clock::now();
    manager.refreshInputDevices();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(5));

    server.resume();
    bool recorded = mainThreadUntil([&] {
        if (dictateTone("mic"))
            return true;
        manager.stopRecording();
        std::this_thread::sleep_for(milliseconds(100));
        return false;
    });
    ASSERT_TRUE(recorded) << error();
    EXPECT_EQ(manager.problem(), std::nullopt);
    ASSERT_TRUE(mainThreadUntil([&] { return manager.transcriptionHistory().size() == 2; }));
}

TEST_F(SoundServerFaultsTest, AVanishedMicrophoneIsNeverReplacedByWhatTheSpeakersPlay) {
    struct Case {
        const char* name;
        const char* chosen;  // the stored choice; empty: the server's default
        const char* detail;  // of the audio engine's failure
    };
    const Case cases[] = {
        {"chosen microphone", "mic", "The chosen microphone is not connected."},
        {"the server's default", "", "There is no microphone to record from."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.restart());
        ASSERT_GE(server.addNullSink("speakers"), 0);
        int mic = server.addPipeSource("mic", kRate, 1);
        ASSERT_GE(mic, 0);
        server.setDefaultSource("mic");
        h.defaults.setString("selectedInputDeviceUID", c.chosen);
        auto& manager = startManager();
        if (std::string(c.chosen).empty()) {
            // Nothing chosen: the engine records from the server's default.
            h.settings->selectedInputDeviceUID.set("");
            h.scheduler.runUntilIdle();  // followed by the manager: rebuilt on the default input
        }
        ASSERT_TRUE(dictateTone("mic")) << error();

        ASSERT_TRUE(server.unloadModule(mic));
        ASSERT_TRUE(mainThreadUntil([&] { return manager.availableInputDevices().empty(); }));
        std::string fallback;
        ASSERT_EQ(server.pactl({"get-default-source"}, &fallback), 0);
        ASSERT_NE(fallback.find("speakers.monitor"), std::string::npos)
            << "the server falls back to the monitor";

        manager.startRecording();
        EXPECT_FALSE(manager.isRecording()) << "recording from " << fallback;
        EXPECT_EQ(manager.problem(), (Problem{Problem::Kind::audioEngineFailed, c.detail}));
        manager.stopRecording();
        h.scheduler.runUntilIdle();
        h.manager.reset();
        h.scheduler.runUntilIdle();
    }
}

// The server stops answering while the key is held, and answers again later: the
// speakers get back what the user had, then and after the next dictation.
TEST_F(SoundServerFaultsTest, AStallAtTheEndOfARecordingStillGivesTheSpeakersBack) {
    struct Case {
        const char* name;
        bool mutedByTheUser;
        // The popup's Settings tab asked for the devices during the stall, so the
        // restore is refused at once rather than after its deadline.
        bool refusedAtOnce;
    };
    const Case cases[] = {
        {"audible speakers, restore refused at once", false, true},
        {"speakers the user had muted, restore out of time", true, false},
    };
    loadDevices(server, false);
    auto& manager = startManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(server.pactl({"set-sink-mute", "speakers", c.mutedByTheUser ? "1" : "0"}), 0);
        ASSERT_TRUE(dictateTone("mic", /*stop=*/false)) << error();
        ASSERT_TRUE(server.sinkMuted("speakers"));

        server.pause();
        if (c.refusedAtOnce)
            manager.refreshInputDevices();
        manager.stopRecording();
        EXPECT_TRUE(manager.systemAudio().restoreWaiting());
        server.resume();
        // No call of ours needed: the server's answer brings the restore.
        EXPECT_TRUE(mainThreadUntil([&] { return !manager.systemAudio().restoreWaiting(); }));
        EXPECT_EQ(server.sinkMuted("speakers"), c.mutedByTheUser);

        // The next dictation mutes and restores as usual, from the user's state.
        ASSERT_TRUE(mainThreadUntil([&] {
            if (dictateTone("mic"))
                return true;
            manager.stopRecording();
            return false;
        })) << error();
        EXPECT_EQ(server.sinkMuted("speakers"), c.mutedByTheUser);
        mainThreadUntil([&] { return !manager.isTranscribing(); });
    }
}

// Plumo started before the session's sound server: the server is taken up when it comes.
TEST_F(SoundServerFaultsTest, AServerThatComesAfterPlumoIsTakenUpByItself) {
    server.stop();
    PulseMicrophoneAuthorization microphone;
    auto& manager = startManager(&microphone);
    ASSERT_FALSE(manager.isAuthorized());
    const Problem noServer{Problem::Kind::microphoneUnavailable,
                           "No sound server is running (Connection refused)."};
    EXPECT_EQ(manager.problem(), noServer);
    manager.startRecording();
    EXPECT_FALSE(manager.isRecording());
    EXPECT_EQ(manager.problem(), noServer) << "the reason, not a bare refusal";

    ASSERT_TRUE(server.start());
    loadDevices(server, false);
    // Nobody asks: the device list and the microphone follow the server on their own.
    ASSERT_TRUE(
        mainThreadUntil([&] { return manager.isAuthorized() && !manager.availableInputDevices().empty(); }));
    EXPECT_EQ(manager.problem(), std::nullopt);
    ASSERT_TRUE(dictateTone("mic")) << error();
    ASSERT_TRUE(mainThreadUntil([&] { return manager.transcriptionHistory().size() == 1; }));
    EXPECT_GT(tonePower(lastTranscribedAudio(), 1000, 16000), 0.5);
}

// The key pressed once the server runs, before the listener has told anything.
TEST_F(SoundServerFaultsTest, TheKeyLooksForTheMicrophoneAgain) {
    server.stop();
    PulseMicrophoneAuthorization microphone;
    auto& manager = startManager(&microphone);
    ASSERT_FALSE(manager.isAuthorized());
    ASSERT_TRUE(server.start());
    loadDevices(server, false);
    manager.startRecording();
    EXPECT_TRUE(manager.isRecording()) << error();
    EXPECT_TRUE(manager.isAuthorized());
    manager.stopRecording();
}

// The chosen microphone unplugged in the middle of a recording.
TEST_F(SoundServerFaultsTest, UnpluggedWhileRecordingTheRecordingKeepsWhatItHad) {
    ASSERT_GE(server.addNullSink("speakers"), 0);
    ASSERT_GE(server.addPipeSource("laptop_mic", kRate, 1,
                                   {{"device.description", "Laptop"}, {"device.form_factor", "internal"}}),
              0);
    int usb =
        server.addPipeSource("usb_mic", kRate, 1, {{"device.description", "USB"}, {"device.bus", "usb"}});
    ASSERT_GE(usb, 0);
    h.defaults.setString("selectedInputDeviceUID", "usb_mic");
    auto& manager = startManager();

    ASSERT_TRUE(dictateTone("usb_mic", /*stop=*/false)) << error();
    std::size_t captured = capturedSoFar();
    ASSERT_TRUE(server.unloadModule(usb));
    // The list follows and the choice falls back to the built-in microphone.
    ASSERT_TRUE(mainThreadUntil([&] { return h.settings->selectedInputDeviceUID() == "laptop_mic"; }));
    ASSERT_EQ(manager.availableInputDevices().size(), 1u);
    EXPECT_TRUE(manager.isRecording());
    manager.stopRecording();
    ASSERT_TRUE(mainThreadUntil([&] { return manager.transcriptionHistory().size() == 1; }));
    std::vector<float> recorded = lastTranscribedAudio();
    EXPECT_GE(recorded.size(), captured) << "the samples taken before the unplugging are kept";
    EXPECT_GT(tonePower(recorded, 1000, 16000), 0.9);

    // The next dictation records from the built-in microphone.
    ASSERT_TRUE(dictateTone("laptop_mic")) << error();
    ASSERT_TRUE(mainThreadUntil([&] { return manager.transcriptionHistory().size() == 2; }));
}

// With nothing else to fall back to, the choice stays and is used again on return.
TEST_F(SoundServerFaultsTest, TheOnlyMicrophoneUnpluggedAndBackIsUsedAgain) {
    ASSERT_GE(server.addNullSink("speakers"), 0);
    int usb = server.addPipeSource("usb_mic", kRate, 1, {{"device.description", "USB"}});
    ASSERT_GE(usb, 0);
    h.defaults.setString("selectedInputDeviceUID", "usb_mic");
    auto& manager = startManager();
    ASSERT_TRUE(dictateTone("usb_mic")) << error();

    ASSERT_TRUE(server.unloadModule(usb));
    ASSERT_TRUE(mainThreadUntil([&] { return manager.availableInputDevices().empty(); }));
    EXPECT_EQ(h.settings->selectedInputDeviceUID(), "usb_mic");
    manager.startRecording();
    EXPECT_FALSE(manager.isRecording());

    ASSERT_GE(server.addPipeSource("usb_mic", kRate, 1, {{"device.description", "USB"}}), 0);
    ASSERT_TRUE(mainThreadUntil([&] { return manager.availableInputDevices().size() == 1; }));
    EXPECT_EQ(h.settings->selectedInputDeviceUID(), "usb_mic");
    ASSERT_TRUE(dictateTone("usb_mic")) << error();
    EXPECT_EQ(manager.problem(), std::nullopt);
    ASSERT_TRUE(mainThreadUntil([&] { return manager.transcriptionHistory().size() == 2; }));
}

}  // namespace
}  // namespace plumo::test

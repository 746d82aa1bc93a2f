// Output muting against a private PulseAudio daemon with null sinks.

#include "core/SystemAudioManager.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseConnection.h"
#include "support/sound/PulseServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace plumo::test {
namespace {

class SystemAudioPulse : public ::testing::Test {
  protected:
    // Every test starts on a fresh private server whose default sink is a null sink named
    // "speakers"; a failed start or sink creation stops the test here.
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "the private sound server did not start";
        ASSERT_GE(server.addNullSink("speakers"), 0);
        server.setDefaultSink("speakers");
    }

    // The sink's state as the server reports it to another client.
    std::string sinkMute(const std::string& sink) { return pactlLine({"get-sink-mute", sink}); }
    // pactl prints the per-channel volumes on the first line, so later lines are dropped and only
    // that line is compared.
    std::string sinkVolume(const std::string& sink) {
        std::string line = pactlLine({"get-sink-volume", sink});
        return line.substr(0, line.find('\n'));
    }
    void pactlOrFail(const std::vector<std::string>& args) { ASSERT_EQ(server.pactl(args), 0); }

    // Members are built in declaration order: the server first, then the connection, then the
    // hardware over it and the manager over the hardware.
    PulseServer server;
    std::shared_ptr<PulseConnection> connection = std::make_shared<PulseConnection>("plumo-mute-test");
    PulseAudioHardware hardware{connection};
    SystemAudioManager manager{hardware};

  private:
    // Collects pactl's standard output and strips trailing newlines; the exit status is not
    // checked here.
    std::string pactlLine(const std::vector<std::string>& args) {
        std::string out;
        server.pactl(args, &out);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(SystemAudioPulse, AlreadyMutedOutputStaysMutedAfterARecording) {
    // The user muted the sink before the recording, so the restore must leave it muted.
    pactlOrFail({"set-sink-mute", "speakers", "1"});

    manager.muteSystemAudio();
    EXPECT_EQ(sinkMute("speakers"), "Mute: yes");
    manager.restoreSystemAudio();
    EXPECT_EQ(sinkMute("speakers"), "Mute: yes");
}

TEST_F(SystemAudioPulse, AudibleOutputIsMutedDuringTheRecordingOnly) {
    pactlOrFail({"set-sink-mute", "speakers", "0"});
    pactlOrFail({"set-sink-volume", "speakers", "40%"});
    // The exact volume line, compared during and after to show that muting through the mute switch
    // leaves the volume alone.
    const std::string volume = sinkVolume("speakers");
    ASSERT_NE(volume.find("40%"), std::string::npos) << volume;

    manager.muteSystemAudio();
    EXPECT_EQ(sinkMute("speakers"), "Mute: yes");
    EXPECT_EQ(sinkVolume("speakers"), volume);
    ASSERT_TRUE(manager.savedVolume());
    // The saved volume is 40 % read back as a fraction, within 0.001.
    EXPECT_NEAR(*manager.savedVolume(), 0.4f, 0.001f);

    manager.restoreSystemAudio();
    EXPECT_EQ(sinkMute("speakers"), "Mute: no");
    EXPECT_EQ(sinkVolume("speakers"), volume);
}

TEST_F(SystemAudioPulse, RestoreUnmutesTheSinkMutedAtTheStart) {
    // The headphones are muted beforehand and become the default mid-recording; the restore must
    // unmute the speakers only.
    ASSERT_GE(server.addNullSink("headphones"), 0);
    pactlOrFail({"set-sink-mute", "headphones", "1"});
    manager.muteSystemAudio();
    EXPECT_EQ(sinkMute("speakers"), "Mute: yes");

    // Headphones plugged in during the recording.
    server.setDefaultSink("headphones");
    manager.restoreSystemAudio();

    EXPECT_EQ(sinkMute("speakers"), "Mute: no");
    EXPECT_EQ(sinkMute("headphones"), "Mute: yes");
}

// The real hardware, but as a sink that offers no mute switch: muting goes through the volume.
class WithoutMuteControl final : public AudioHardware {
  public:
    // Forwards every call to the wrapped hardware except hasMuteControl, which always answers
    // false, so the manager takes the volume path on a real sink.
    explicit WithoutMuteControl(AudioHardware& hardware) : hardware_(hardware) {}
    std::vector<AudioDeviceID> inputCapableDevices() override { return hardware_.inputCapableDevices(); }
    std::optional<std::string> deviceUID(AudioDeviceID d) override { return hardware_.deviceUID(d); }
    std::optional<std::string> deviceName(AudioDeviceID d) override { return hardware_.deviceName(d); }
    std::optional<bool> isBuiltIn(AudioDeviceID d) override { return hardware_.isBuiltIn(d); }
    StatusOr<AudioDeviceID> defaultInputDevice() override { return hardware_.defaultInputDevice(); }
    StatusOr<AudioDeviceID> defaultOutputDevice() override { return hardware_.defaultOutputDevice(); }
    bool hasMuteControl(AudioDeviceID) override { return false; }
    StatusOr<bool> isMuted(AudioDeviceID d) override { return hardware_.isMuted(d); }
    AudioStatus setMuted(AudioDeviceID d, bool muted) override { return hardware_.setMuted(d, muted); }
    StatusOr<float> volume(AudioDeviceID d) override { return hardware_.volume(d); }
    AudioStatus setVolume(AudioDeviceID d, float v) override { return hardware_.setVolume(d, v); }
    AudioStatus addDeviceListListener(SerialQueue& queue, std::function<void()> listener) override {
        return hardware_.addDeviceListListener(queue, std::move(listener));
    }

  private:
    AudioHardware& hardware_;
};

TEST_F(SystemAudioPulse, SilencedThroughTheVolumeTheSinkGetsItsExactChannelsBack) {
    // Left and right as the user set them: a balance, silence on one side, a boost above 100 %.
    const std::vector<std::vector<std::string>> volumes = {
        {"80%", "40%"}, {"0%", "30%"}, {"0%", "0%"}, {"150%", "80%"}, {"130%", "130%"}};
    WithoutMuteControl noMute(hardware);
    SystemAudioManager muting(noMute);
    for (const auto& channels : volumes) {
        SCOPED_TRACE(channels[0] + " " + channels[1]);
        // Sets the left and right channels separately, so that a balance the user set can be told
        // apart from one equal level.
        pactlOrFail({"set-sink-volume", "speakers", channels[0], channels[1]});
        const std::string before = sinkVolume("speakers");

        muting.muteSystemAudio();
        const std::string during = sinkVolume("speakers");
        // The trailing space matches a raw channel volume of exactly 0, not a number that merely
        // starts with 0.
        EXPECT_NE(during.find("front-left: 0 "), std::string::npos) << during;
        EXPECT_NE(during.find("front-right: 0 "), std::string::npos) << during;
        muting.restoreSystemAudio();
        // The whole first line must match, so each channel, including a boost above 100 %, must
        // come back as it was.
        EXPECT_EQ(sinkVolume("speakers"), before);
    }
}

}  // namespace
}  // namespace plumo::test

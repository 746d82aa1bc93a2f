// Output muting against a private PulseAudio daemon with null sinks.

#include "core/SystemAudioManager.h"
#include "platform/PulseAudioHardware.h"
#include "platform/PulseConnection.h"
#include "support/PulseServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace plumo::test {
namespace {

class SystemAudioPulse : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "the private sound server did not start";
        ASSERT_GE(server.addNullSink("speakers"), 0);
        server.setDefaultSink("speakers");
    }

    // The sink's state as the server reports it to another client.
    std::string sinkMute(const std::string& sink) { return pactlLine({"get-sink-mute", sink}); }
    std::string sinkVolume(const std::string& sink) {
        std::string line = pactlLine({"get-sink-volume", sink});
        return line.substr(0, line.find('\n'));
    }
    void pactlOrFail(const std::vector<std::string>& args) { ASSERT_EQ(server.pactl(args), 0); }

    PulseServer server;
    std::shared_ptr<PulseConnection> connection = std::make_shared<PulseConnection>("plumo-mute-test");
    PulseAudioHardware hardware{connection};
    SystemAudioManager manager{hardware};

  private:
    std::string pactlLine(const std::vector<std::string>& args) {
        std::string out;
        server.pactl(args, &out);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(SystemAudioPulse, AlreadyMutedOutputStaysMutedAfterARecording) {
    pactlOrFail({"set-sink-mute", "speakers", "1"});

    manager.muteSystemAudio();
    EXPECT_EQ(sinkMute("speakers"), "Mute: yes");
    manager.restoreSystemAudio();
    EXPECT_EQ(sinkMute("speakers"), "Mute: yes");
}

TEST_F(SystemAudioPulse, AudibleOutputIsMutedDuringTheRecordingOnly) {
    pactlOrFail({"set-sink-mute", "speakers", "0"});
    pactlOrFail({"set-sink-volume", "speakers", "40%"});
    const std::string volume = sinkVolume("speakers");
    ASSERT_NE(volume.find("40%"), std::string::npos) << volume;

    manager.muteSystemAudio();
    EXPECT_EQ(sinkMute("speakers"), "Mute: yes");
    EXPECT_EQ(sinkVolume("speakers"), volume);
    ASSERT_TRUE(manager.savedVolume());
    EXPECT_NEAR(*manager.savedVolume(), 0.4f, 0.001f);

    manager.restoreSystemAudio();
    EXPECT_EQ(sinkMute("speakers"), "Mute: no");
    EXPECT_EQ(sinkVolume("speakers"), volume);
}

TEST_F(SystemAudioPulse, RestoreUnmutesTheSinkMutedAtTheStart) {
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

}  // namespace
}  // namespace plumo::test

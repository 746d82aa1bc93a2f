#include "platform/SerialQueue.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseConnection.h"
#include "support/Eventually.h"
#include "support/ScopedEnvironment.h"
#include "support/sound/PulseServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace plumo::test {
namespace {

class PulseAudioHardwareTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << "the private sound server did not start"; }

    // The device id of the named source, or 0.
    AudioDeviceID sourceID(const std::string& name) {
        for (AudioDeviceID id : hardware.inputCapableDevices()) {
            if (hardware.deviceUID(id) == name)
                return id;
        }
        return 0;
    }

    PulseServer server;
    std::shared_ptr<PulseConnection> connection = std::make_shared<PulseConnection>("plumo-pulse-test");
    PulseAudioHardware hardware{connection};
};

TEST_F(PulseAudioHardwareTest, ListsMicrophonesWithTheirNamesAndBuiltInFlag) {
    struct Case {
        const char* name;
        PulseServer::Properties properties;
        const char* expectedName;
        bool builtIn;
    };
    const Case cases[] = {
        {"laptop_mic",
         {{"device.description", "Laptop Microphone"}, {"device.form_factor", "internal"}},
         "Laptop Microphone",
         true},
        {"onboard_mic",
         {{"device.description", "Onboard Audio"}, {"device.bus", "pci"}},
         "Onboard Audio",
         true},
        {"usb_mic",
         {{"device.description", "USB Microphone"}, {"device.bus", "usb"}},
         "USB Microphone",
         false},
        {"bare_mic", {}, nullptr, false},
    };
    // An output brings a monitor source with it, which is no microphone.
    ASSERT_GE(server.addNullSink("speakers"), 0);
    for (const auto& c : cases) ASSERT_GE(server.addPipeSource(c.name, 48000, 1, c.properties), 0) << c.name;

    auto devices = hardware.inputCapableDevices();
    ASSERT_EQ(devices.size(), std::size(cases));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NE(devices[i], 0u);
        EXPECT_EQ(hardware.deviceUID(devices[i]), cases[i].name);
        if (cases[i].expectedName) {
            EXPECT_EQ(hardware.deviceName(devices[i]), cases[i].expectedName);
        }
        EXPECT_EQ(hardware.isBuiltIn(devices[i]), cases[i].builtIn);
    }
}

TEST_F(PulseAudioHardwareTest, AbsentDeviceReadsAsUnreadable) {
    ASSERT_GE(server.addPipeSource("mic", 48000, 1), 0);
    AudioDeviceID gone = sourceID("mic");
    ASSERT_NE(gone, 0u);
    ASSERT_EQ(server.pactl({"unload-module", "module-pipe-source"}), 0);
    EXPECT_EQ(hardware.deviceUID(gone), std::nullopt);
    EXPECT_EQ(hardware.deviceName(gone), std::nullopt);
    EXPECT_EQ(hardware.isBuiltIn(gone), std::nullopt);
    EXPECT_EQ(hardware.deviceUID(0), std::nullopt);
    EXPECT_TRUE(hardware.inputCapableDevices().empty());
}

TEST_F(PulseAudioHardwareTest, DefaultInputIsTheServersDefaultSourceButNeverAMonitor) {
    ASSERT_GE(server.addNullSink("speakers"), 0);
    auto none = hardware.defaultInputDevice();
    EXPECT_TRUE(none.ok());
    EXPECT_EQ(none.value, 0u) << "the monitor of the output is not a microphone";

    ASSERT_GE(server.addPipeSource("first", 48000, 1), 0);
    ASSERT_GE(server.addPipeSource("second", 48000, 1), 0);
    server.setDefaultSource("second");
    auto chosen = hardware.defaultInputDevice();
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen.value, sourceID("second"));
}

TEST_F(PulseAudioHardwareTest, FirstOutputHasANonZeroDeviceID) {
    // The server numbers its first sink 0, which the core would read as "no device".
    ASSERT_GE(server.addNullSink("speakers"), 0);
    server.setDefaultSink("speakers");
    auto output = hardware.defaultOutputDevice();
    ASSERT_TRUE(output.ok());
    EXPECT_NE(output.value, 0u);
    EXPECT_TRUE(hardware.hasMuteControl(output.value));
}

TEST_F(PulseAudioHardwareTest, NoOutputMeansNoDefaultOutputDevice) {
    auto output = hardware.defaultOutputDevice();
    EXPECT_EQ(output.value, 0u);
}

TEST_F(PulseAudioHardwareTest, ReadsAndWritesMuteAndVolumeOfTheOutput) {
    ASSERT_GE(server.addNullSink("speakers"), 0);
    server.setDefaultSink("speakers");
    AudioDeviceID output = hardware.defaultOutputDevice().value;
    ASSERT_NE(output, 0u);

    EXPECT_EQ(hardware.isMuted(output).value, false);
    EXPECT_EQ(hardware.setMuted(output, true), 0);
    auto muted = hardware.isMuted(output);
    EXPECT_TRUE(muted.ok());
    EXPECT_TRUE(muted.value);
    EXPECT_EQ(hardware.setMuted(output, false), 0);
    EXPECT_FALSE(hardware.isMuted(output).value);

    EXPECT_EQ(hardware.setVolume(output, 0.4f), 0);
    auto volume = hardware.volume(output);
    ASSERT_TRUE(volume.ok());
    EXPECT_NEAR(volume.value, 0.4f, 0.001f);
    std::string listing;
    server.pactl({"get-sink-volume", "speakers"}, &listing);
    EXPECT_NE(listing.find("40%"), std::string::npos) << listing;

    // Above the normal volume reads as full.
    ASSERT_EQ(server.pactl({"set-sink-volume", "speakers", "150%"}), 0);
    EXPECT_FLOAT_EQ(hardware.volume(output).value, 1.0f);
}

TEST_F(PulseAudioHardwareTest, FailingCallsReportNegativeServerErrors) {
    AudioDeviceID missing = 4242;
    EXPECT_LT(hardware.isMuted(missing).status, 0);
    EXPECT_LT(hardware.volume(missing).status, 0);
    EXPECT_LT(hardware.setMuted(missing, true), 0);
    EXPECT_LT(hardware.setVolume(missing, 0.5f), 0);
    EXPECT_FALSE(hardware.hasMuteControl(missing));
}

TEST_F(PulseAudioHardwareTest, ListenerRunsOnTheQueueWhenSourcesComeAndGo) {
    SerialQueue queue("test.deviceChange");
    std::atomic<int> calls{0};
    std::atomic<bool> offQueue{false};
    ASSERT_EQ(hardware.addDeviceListListener(queue,
                                             [&] {
                                                 if (!queue.isCurrent())
                                                     offQueue = true;
                                                 ++calls;
                                             }),
              0);

    int module = server.addPipeSource("usb_mic", 48000, 1);
    ASSERT_GE(module, 0);
    ASSERT_TRUE(eventually([&] { return calls >= 1; })) << "no call when a source appeared";
    int afterArrival = calls;
    ASSERT_TRUE(server.unloadModule(module));
    EXPECT_TRUE(eventually([&] { return calls > afterArrival; })) << "no call when a source left";
    EXPECT_FALSE(offQueue);

    // Once removed, nothing is queued any more.
    hardware.removeDeviceListListeners(queue);
    queue.sync([](const SerialQueue::Context&) {});
    int before = calls;
    ASSERT_GE(server.addPipeSource("other_mic", 48000, 1), 0);
    std::string ignored;
    server.pactl({"info"}, &ignored);  // a round trip: the server has sent its events by now
    hardware.inputCapableDevices();
    queue.sync([](const SerialQueue::Context&) {});
    EXPECT_EQ(calls, before);
}

TEST(PulseConnection, RefusedConnectionIsANegativeStatus) {
    TempDir dir;
    const ScopedEnvironment noServer("PULSE_SERVER", "unix:" + (dir / "absent").string());
    {
        PulseConnection connection("plumo-pulse-test");
        EXPECT_LT(connection.connect(), 0);
        PulseAudioHardware hardware(std::make_shared<PulseConnection>("plumo-pulse-test"));
        EXPECT_TRUE(hardware.inputCapableDevices().empty());
        EXPECT_LT(hardware.defaultOutputDevice().status, 0);
    }
}

}  // namespace
}  // namespace plumo::test

// The transcription manager's side of capture: the engine is prepared only with
// microphone access, and it records from the chosen device when a device list holds
// it. How the engine is started and the samples kept is the audio capture's
// (AudioCaptureTest).

#include "ManagerHarness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace plumo::test {
namespace {

constexpr AudioDeviceID kUsbMicID = 7;

class ManagerAudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Undecided at start-up, so that the start-up task leaves the engine bare;
        // the test grants access itself below.
        h.microphone.current = MicrophoneAuthorizationStatus::notDetermined;
        h.start();
        h.scheduler.runUntilIdle();
        // Start-up pre-configured the engine; each case starts from a bare one instead.
        manager().audioCapture().recreate();
        manager().isAuthorized.set(true);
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

    ManagerHarness h;
};

TEST_F(ManagerAudioTest, WithoutMicrophoneAccessPreconfigurationLeavesTheEngineBare) {
    manager().isAuthorized.set(false);
    manager().preconfigureAudioEngine();
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(manager().audioCapture().hasConverter());
    EXPECT_FALSE(manager().audioCapture().installedSampleRate());
}

TEST_F(ManagerAudioTest, SelectedDeviceIsLookedUpAndAppliedToTheInputUnit) {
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
        auto result = manager().audioCapture().routeToChosenDevice();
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

TEST_F(ManagerAudioTest, UnknownSelectedDeviceStartsOnTheDefaultInput) {
    h.settings->selectedInputDeviceUID.set("gone-mic");
    ASSERT_TRUE(manager().audioCapture().start());
    EXPECT_EQ(
        std::count_if(events().begin(), events().end(), [](auto& e) { return e.starts_with("device:"); }), 0);
    EXPECT_TRUE(engine().isRunning());
}

// A device the published list does not hold yet is looked for in a fresh listing,
// and the chosen device is asked for again when a change of format rebuilds the engine.
TEST_F(ManagerAudioTest, ChosenDeviceFromAFreshListingIsRoutedAgainAfterARebuild) {
    h.audioHardware.devices[kUsbMicID] = {"usb-mic", "USB Microphone", false};
    manager().availableInputDevices.set({});
    h.settings->selectedInputDeviceUID.set("usb-mic");
    engineState().format = {48000, 1};
    manager().preconfigureAudioEngine();
    EXPECT_EQ(events(), (std::vector<std::string>{"device:usb-mic", "removeTap", "installTap", "prepare"}));

    events().clear();
    engineState().format = {44100, 2};
    ASSERT_TRUE(manager().audioCapture().start());
    EXPECT_EQ(events(),
              (std::vector<std::string>{"device:usb-mic", "removeTap", "newEngine", "device:usb-mic",
                                        "removeTap", "installTap", "prepare", "start"}));
    EXPECT_EQ(manager().audioCapture().installedSampleRate(), 44100.0);
}

}  // namespace
}  // namespace plumo::test

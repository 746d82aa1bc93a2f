// The machine's microphones on their own: the list, the default choice and the
// device that a choice means. How the manager follows them is in
// TranscriptionManagerDevicesTest.

#include "ManagerHarness.h"

#include "core/InputDevices.h"

#include <gtest/gtest.h>

namespace plumo::test {
namespace {

// add writes one device into the fake hardware; each of uid, name and builtIn may be left empty to
// model a property that cannot be read.
struct InputDevicesFixture : CoreFakes {
    void add(AudioDeviceID id, std::optional<std::string> uid, std::optional<std::string> name,
             std::optional<bool> builtIn) {
        FakeAudioHardware::Device device;
        device.uid = std::move(uid);
        device.name = std::move(name);
        device.builtIn = builtIn;
        audioHardware.devices[id] = device;
    }
    // Built from the CoreFakes members, which as base-class members exist before it.
    InputDevices devices{scheduler, audioHardware, microphone};
};

// The first built-in device in id order decides; if its uid cannot be read, the default input is
// used instead and a later built-in is not tried. With no default input the result is none.
TEST(InputDevicesAlone, TheDefaultChoiceIsTheFirstBuiltInDeviceElseTheDefaultInput) {
    struct Case {
        const char* name;
        std::optional<std::string> builtInUid;  // of device 2, built in; none: unreadable
        bool builtInPresent;
        AudioDeviceID defaultInput;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"built-in", "internal", true, 1, "internal"},
        {"no built-in: the default input", std::nullopt, false, 1, "usb"},
        {"an unreadable built-in: the default input", std::nullopt, true, 1, "usb"},
        {"neither", std::nullopt, false, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputDevicesFixture f;
        f.add(1, "usb", "USB", false);
        if (c.builtInPresent)
            f.add(2, c.builtInUid, "Internal", true);
        // Device 3, a second built-in, exists only when device 2 does. So "built-in" shows that id
        // 2 wins over id 3, and "an unreadable built-in" gives "usb" even though device 3 is
        // readable.
        f.add(3, "later-internal", "Second internal", true);
        if (!c.builtInPresent)
            f.audioHardware.devices.erase(3);
        // The second member names the default input device; 0 leaves none, which gives nullopt in
        // "neither".
        f.audioHardware.defaultInput = {0, c.defaultInput};
        EXPECT_EQ(InputDevices::defaultChoice(f.audioHardware), c.expected);
    }
}

// Every readable input device is offered, whatever its name says.
TEST(InputDevicesAlone, EveryReadableInputDeviceIsListed) {
    // Devices lacking a uid or a name, or having no input, are left out. An unreadable built-in
    // flag is listed as false, and a name that looks internal is still listed.
    InputDevicesFixture f;
    f.add(1, "aggregate", "CADefaultDeviceAggregate-3142-7", true);
    f.add(2, "unknown-transport", "Unknown transport", std::nullopt);
    f.add(3, std::nullopt, "No identifier", true);
    f.add(4, "no-name", std::nullopt, true);
    f.add(5, "output-only", "Speakers", true);
    f.audioHardware.devices[5].hasInput = false;
    EXPECT_EQ(f.devices.list(), (std::vector<AudioInputDevice>{
                                    {"aggregate", "CADefaultDeviceAggregate-3142-7", 1, true},
                                    {"unknown-transport", "Unknown transport", 2, false},
                                }));
}

TEST(InputDevicesAlone, AChoiceMeansItsDeviceOnlyWhileAListHoldsIt) {
    // chosen returns the uid when the given list holds it or a fresh listing of the hardware does.
    // Otherwise it returns nullopt, which means the default input; an empty uid also gives
    // nullopt.
    InputDevicesFixture f;
    f.add(1, "usb", "USB", false);
    const std::vector<AudioInputDevice> listed = {{"listed-only", "Gone since", 9, false}};
    EXPECT_EQ(f.devices.chosen("listed-only", listed), "listed-only");
    EXPECT_EQ(f.devices.chosen("usb", {}), "usb") << "a fresh listing holds it";
    EXPECT_EQ(f.devices.chosen("unplugged", listed), std::nullopt) << "the default input";
    EXPECT_EQ(f.devices.chosen("", listed), std::nullopt);
}

// The news of a change reaches the main thread only while the object exists.
TEST(InputDevicesAlone, ChangesAreReportedOnTheMainThreadWhileTheObjectLives) {
    CoreFakes fakes;
    int news = 0;
    {
        InputDevices devices(fakes.scheduler, fakes.audioHardware, fakes.microphone);
        devices.listen([&] { ++news; });
        // A second listen neither adds a hardware listener nor replaces the first callback, so
        // news never gains 100.
        devices.listen([&] { news += 100; });  // installed once
        EXPECT_EQ(fakes.audioHardware.listenerCount(), 1u);
        // The news is posted to the main thread, so it arrives only once the scheduler runs.
        fakes.audioHardware.notifyDeviceListChanged();
        EXPECT_TRUE(fakes.scheduler.runUntil([&] { return news == 1; }));
        // This news is still queued when the object is destroyed; destruction removes the
        // listener, and the queued delivery is dropped when the scheduler later runs.
        fakes.audioHardware.notifyDeviceListChanged();
    }
    EXPECT_EQ(fakes.audioHardware.listenerCount(), 0u);
    fakes.scheduler.runUntilIdle();
    EXPECT_EQ(news, 1) << "news that comes after the object is gone is dropped";
}

}  // namespace
}  // namespace plumo::test

/*
 * Checks how the transcription manager lists microphones and keeps the stored choice in step with
 * them, through a ManagerHarness whose fake audio hardware, defaults store, scheduler and engine
 * factory each test fills before start() and inspects afterwards. Devices are registered with
 * addInputDevice or written into audioHardware.devices directly. start() or refreshInputDevices
 * then reads them, publishes availableInputDevices and, when the stored UID is gone, writes a
 * replacement into the settings. Subscriptions and the shared engine event log record the order of
 * publications, choices and engine rebuilds, so several tests assert exact sequences of these
 * strings. Work queued for a later turn runs only when scheduler.runUntilIdle or runUntil is
 * called.
 */
#include "ManagerHarness.h"

#include <gtest/gtest.h>

#include <thread>

namespace plumo::test {
namespace {

using Device = TranscriptionManager::AudioInputDevice;

// Reduces a device list to its display names, so an ordering test compares only names and not
// identifiers, ids or flags.
std::vector<std::string> names(const std::vector<Device>& devices) {
    std::vector<std::string> result;
    for (const auto& d : devices) result.push_back(d.name);
    return result;
}

// Built-in devices come ahead of the rest: Zeta is built-in and so leads even though it sorts last
// by name. The remaining devices follow by name, Alpha then beta.
TEST(InputDevices, BuiltInDevicesComeFirstThenNamesIgnoringCase) {
    ManagerHarness h;
    h.addInputDevice(1, "uid-beta", "beta", false);
    h.addInputDevice(2, "uid-alpha", "Alpha", false);
    h.addInputDevice(3, "uid-zeta", "Zeta", true);
    auto& manager = h.start();

    // A Device holds identifier, name, hardware id and built-in flag, which are the values passed
    // to addInputDevice in a different order.
    EXPECT_EQ(manager.availableInputDevices(), (std::vector<Device>{{"uid-zeta", "Zeta", 3, true},
                                                                    {"uid-alpha", "Alpha", 2, false},
                                                                    {"uid-beta", "beta", 1, false}}));
}

// The sort is stable for names that are equal when case is ignored. "USB mic" (id 1) stays ahead
// of "usb MIC" (id 2) because the hardware reported it first, while both built-ins still lead,
// "Built-in" before "Internal".
TEST(InputDevices, NamesThatDifferOnlyInCaseKeepTheSystemOrder) {
    ManagerHarness h;
    h.addInputDevice(1, "uid-1", "USB mic", false);
    h.addInputDevice(2, "uid-2", "usb MIC", false);
    h.addInputDevice(3, "uid-3", "Headset", false);
    h.addInputDevice(4, "uid-4", "Internal", true);
    h.addInputDevice(5, "uid-5", "Built-in", true);
    auto& manager = h.start();
    EXPECT_EQ(names(manager.availableInputDevices()),
              (std::vector<std::string>{"Built-in", "Internal", "Headset", "USB mic", "usb MIC"}));
}

// A device is listed only if it has an identifier, a name and input. A missing built-in flag does
// not drop the device but reads as false, as "Unknown transport" shows. Device 5 lacks an
// identifier, device 6 lacks a name and device 7 has no input.
TEST(InputDevices, OnlyReadableInputDevicesAreListed) {
    ManagerHarness h;
    h.addInputDevice(1, "aggregate", "CADefaultDeviceAggregate-3142-7", true);
    h.addInputDevice(4, "unknown-transport", "Unknown transport", std::nullopt);
    h.audioHardware.devices[5] = {std::nullopt, "No identifier", true};
    h.audioHardware.devices[6] = {"no-name", std::nullopt, true};
    h.addInputDevice(7, "output-only", "Speakers", true);
    // Overwrites one field after registration, so this device has every property except input.
    h.audioHardware.devices[7].hasInput = false;
    auto& manager = h.start();

    EXPECT_EQ(manager.availableInputDevices(),
              (std::vector<Device>{{"aggregate", "CADefaultDeviceAggregate-3142-7", 1, true},
                                   {"unknown-transport", "Unknown transport", 4, false}}));
}

// When the stored UID names no connected device, the choice is repaired to the first device of the
// sorted list. That is the built-in "Internal" when present, otherwise "Alpha USB", which sorts
// ahead of "Zulu USB" even though it was registered second.
TEST(InputDevices, AChoiceThatIsGoneFallsBackToTheFirstListedDevice) {
    struct Case {
        const char* name;
        bool withBuiltIn;
        std::string expected;
    };
    const Case cases[] = {
        {"built-in present", true, "uid-internal"},
        {"no built-in", false, "uid-alpha"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness h;
        h.defaults.setString("selectedInputDeviceUID", "uid-unplugged");
        h.addInputDevice(1, "uid-zulu", "Zulu USB", false);
        h.addInputDevice(2, "uid-alpha", "Alpha USB", false);
        if (c.withBuiltIn)
            h.addInputDevice(3, "uid-internal", "Internal", true);
        // Settings are built by hand before the manager, so the subscription below is attached in
        // time to see the repair made while the manager is created.
        h.settings = std::make_unique<SettingsManager>(h.defaults, h.audioHardware, h.loginItem);
        std::vector<std::string> stored;
        Subscription choice = h.settings->selectedInputDeviceUID.subscribeToChanges(
            [&](const std::string& uid) { stored.push_back(uid); });

        // Creating the manager lists the devices and stores exactly one replacement choice; both
        // the subscriber and the defaults must show it.
        h.manager = TranscriptionManager::create(*h.settings, h.dependencies());

        EXPECT_EQ(stored, std::vector<std::string>{c.expected});
        EXPECT_EQ(h.defaults.stringForKey("selectedInputDeviceUID"), c.expected);
        EXPECT_EQ(h.manager->availableInputDevices().size(), c.withBuiltIn ? 3u : 2u);

        // A later refresh finds the stored device and changes nothing.
        int writes = h.defaults.writeCount();
        // The engine count is taken so the test can show that a refresh which finds the stored
        // device builds no new engine.
        std::size_t engines = h.audioEngines.engines.size();
        std::vector<std::size_t> listSizes;
        Subscription lists = h.manager->availableInputDevices.subscribeToChanges(
            [&](const auto& l) { listSizes.push_back(l.size()); });
        // The refresh publishes the list once even though nothing changed, yet writes no defaults
        // and creates no engine.
        h.manager->refreshInputDevices();
        EXPECT_EQ(listSizes.size(), 1u);
        EXPECT_EQ(h.defaults.writeCount(), writes);
        EXPECT_EQ(h.audioEngines.engines.size(), engines);
    }
}

// Unplugging the chosen USB device repairs the choice in this order: the list of one is published,
// the built-in is chosen and stored, and the list is published again. The engine is rebuilt on the
// new device in the scheduler turn that follows.
TEST(InputDevices, TheRepairRefreshesAgainAfterStoringTheNewChoice) {
    ManagerHarness h;
    h.addInputDevice(1, "uid-usb", "USB", false);
    h.addInputDevice(2, "uid-internal", "Internal", true);
    h.defaults.setString("selectedInputDeviceUID", "uid-usb");
    auto& manager = h.start();
    ASSERT_EQ(h.settings->selectedInputDeviceUID(), "uid-usb");

    std::vector<std::string> events;
    Subscription lists = manager.availableInputDevices.subscribeToChanges(
        [&](const auto& l) { events.push_back("list of " + std::to_string(l.size())); });
    Subscription choice = h.settings->selectedInputDeviceUID.subscribeToChanges(
        [&](const std::string& uid) { events.push_back("choose " + uid); });
    h.scheduler.runUntilIdle();  // the start-up task has configured the engine for the USB microphone
    auto& engineEvents = h.audioEngines.shared->events;
    // Cleared so that only the rebuild caused by the unplug is compared.
    engineEvents.clear();
    h.audioHardware.devices.erase(1);  // unplugged
    manager.refreshInputDevices();
    h.scheduler.runUntilIdle();  // the new choice is followed on the next turn

    EXPECT_EQ(events, (std::vector<std::string>{"list of 1", "choose uid-internal", "list of 1"}));
    EXPECT_EQ(h.defaults.stringForKey("selectedInputDeviceUID"), "uid-internal");
    // The engine is rebuilt on the new device and configured again.
    EXPECT_EQ(engineEvents, (std::vector<std::string>{"removeTap", "newEngine", "device:uid-internal",
                                                      "removeTap", "installTap", "prepare"}));
}

// The microphone picked in Settings is followed by the core itself: the list is read
// again and the engine rebuilt on the device and prepared, once per choice.
TEST(InputDevices, AnotherChoiceIsFollowedOnce) {
    ManagerHarness h;
    h.addInputDevice(1, "uid-internal", "Internal", true);
    h.addInputDevice(2, "uid-usb", "USB", false);
    auto& manager = h.start();
    // Lets the start-up task finish first, so its engine work is not mistaken for the reaction to
    // the new choice.
    h.scheduler.runUntilIdle();
    // The subscriber writes into the engine event log, so the relisting and the engine steps can
    // be checked as one ordered sequence.
    Subscription lists = manager.availableInputDevices.subscribeToChanges(
        [&](const auto&) { h.audioEngines.shared->events.push_back("relist"); });
    auto& engineEvents = h.audioEngines.shared->events;
    engineEvents.clear();

    h.settings->selectedInputDeviceUID.set("uid-usb");
    h.scheduler.runUntilIdle();
    EXPECT_EQ(engineEvents, (std::vector<std::string>{"relist", "removeTap", "newEngine", "device:uid-usb",
                                                      "removeTap", "installTap", "prepare"}));

    engineEvents.clear();
    h.settings->selectedInputDeviceUID.set("uid-usb");
    h.scheduler.runUntilIdle();
    EXPECT_TRUE(engineEvents.empty()) << "the same choice again changes nothing";
}

// With every device gone there is nothing to fall back to, so the stale choice is kept and not
// rewritten. The empty list is still published once, and only the single engine from start-up
// exists.
TEST(InputDevices, WithNoDeviceLeftTheChoiceIsKept) {
    ManagerHarness h;
    h.addInputDevice(1, "uid-usb", "USB", false);
    h.defaults.setString("selectedInputDeviceUID", "uid-usb");
    auto& manager = h.start();
    int writes = h.defaults.writeCount();
    int publications = 0;
    Subscription lists =
        manager.availableInputDevices.subscribeToChanges([&](const auto&) { ++publications; });

    h.audioHardware.devices.clear();
    manager.refreshInputDevices();

    EXPECT_TRUE(manager.availableInputDevices().empty());
    EXPECT_EQ(publications, 1);
    EXPECT_EQ(h.audioEngines.engines.size(), 1u);
    EXPECT_EQ(h.settings->selectedInputDeviceUID(), "uid-usb");
    EXPECT_EQ(h.defaults.writeCount(), writes);
}

// An empty choice is left empty even after a built-in device appears. The key is never written, so
// objectForKey still yields nullopt.
TEST(InputDevices, AnEmptyChoiceIsNeverFilled) {
    ManagerHarness h;  // no device when the settings load, so nothing is chosen
    auto& manager = h.start();
    ASSERT_EQ(h.settings->selectedInputDeviceUID(), "");
    h.addInputDevice(1, "uid-internal", "Internal", true);

    manager.refreshInputDevices();

    EXPECT_EQ(manager.availableInputDevices().size(), 1u);
    EXPECT_EQ(h.settings->selectedInputDeviceUID(), "");
    EXPECT_EQ(h.defaults.objectForKey("selectedInputDeviceUID"), std::nullopt);
}

// A hardware notification leads to a refresh, and every hardware query that refresh makes must run
// on the thread that started the test.
TEST(InputDevices, ADeviceListChangeRefreshesOnTheMainThread) {
    ManagerHarness h;
    h.addInputDevice(1, "uid-internal", "Internal", true);
    auto& manager = h.start();
    manager.installDeviceChangeListener();  // a second installation adds nothing
    ASSERT_EQ(h.audioHardware.listenerCount(), 1u);

    const auto mainThread = std::this_thread::get_id();
    bool queriedElsewhere = false;
    // Called on each fake hardware query; the flag turns true if any query runs on another thread.
    h.audioHardware.onCall = [&](std::string_view) {
        queriedElsewhere |= std::this_thread::get_id() != mainThread;
    };
    h.addInputDevice(2, "uid-usb", "USB", false);
    h.audioHardware.notifyDeviceListChanged();

    // The refresh arrives through the scheduler, which the test drives until both devices are
    // listed.
    EXPECT_TRUE(h.scheduler.runUntil([&] { return manager.availableInputDevices().size() == 2; }));
    EXPECT_FALSE(queriedElsewhere);
}

}  // namespace
}  // namespace plumo::test

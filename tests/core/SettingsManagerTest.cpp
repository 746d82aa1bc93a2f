/*
 * Tests that SettingsManager reads each setting from a defaults database by the stored value's
 * type, falls back to a default without writing anything, and writes exactly one key per
 * assignment. Each test fills a Machine with in-memory defaults, fake audio hardware and a fake
 * login item, and only then calls make(). Table-driven tests build a fresh Machine for each case,
 * so no state carries over between cases. The last tests check when change notifications fire
 * relative to the stored write, and how assignments drive the login item, including a registration
 * that fails and is logged.
 */
#include "core/SettingsManager.h"
#include "fakes/FakeAudioHardware.h"
#include "fakes/FakeServices.h"
#include "fakes/MemoryDefaults.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>

namespace plumo {
namespace {

using test::LogCapture;

// The database, the audio hardware and the login item a store is made on.
struct Machine {
    MemoryDefaults defaults;
    FakeAudioHardware hardware;
    FakeLoginItem loginItem;

    // Tests set up defaults and devices before calling this, and their expectations depend on that
    // order.
    std::unique_ptr<SettingsManager> make() {
        return std::make_unique<SettingsManager>(defaults, hardware, loginItem);
    }
    // A nullopt uid is a device with no identifier, a nullopt builtIn is a transport type that
    // could not be read, and hasInput false is an output-only device. An existing entry with the
    // same id is replaced.
    void addDevice(AudioDeviceID id, std::optional<std::string> uid, std::optional<bool> builtIn,
                   bool hasInput = true) {
        FakeAudioHardware::Device device;
        device.uid = std::move(uid);
        device.name = "device " + std::to_string(id);
        device.builtIn = builtIn;
        device.hasInput = hasInput;
        hardware.devices[id] = device;
    }
};

// Lets TEST_F bodies call addDevice and make directly; the table tests ignore these members and
// build their own Machine per case.
struct SettingsStore : ::testing::Test, Machine {};

TEST_F(SettingsStore, EmptyDatabaseGivesTheDefaultsAndWritesNothing) {
    addDevice(1, "usb-mic", false);
    addDevice(2, "built-in-mic", true);
    // The cases use a first member of 0 for a successful query and -1 for a failed one; the second
    // member is the default device's id.
    hardware.defaultInput = {0, 1};

    auto settings = make();

    EXPECT_EQ(settings->sourceLanguage(), "en-US");
    EXPECT_TRUE(settings->autoCopyToClipboard());
    EXPECT_TRUE(settings->muteSystemAudioWhileRecording());
    EXPECT_FALSE(settings->launchAtLogin());
    EXPECT_EQ(settings->hotkeyModifier(), HotkeyModifier::rightControl);
    // The built-in device 2 wins over the system default, device 1.
    EXPECT_EQ(settings->selectedInputDeviceUID(), "built-in-mic");
    // The fallback is computed on read and never stored.
    EXPECT_EQ(defaults.writeCount(), 0);
    EXPECT_TRUE(loginItem.calls.empty());
}

TEST_F(SettingsStore, DefaultInputLookupPrefersBuiltInThenTheSystemDefault) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> setUp;
        std::string expected;
    };
    // Preference goes from a built-in input device to the system default to the empty string. In
    // the fifth case the first built-in, id 1, has no uid, so the search stops there without
    // trying id 2 and falls through to the default, id 5.
    const Case cases[] = {
        {"built-in wins over the default",
         [](Machine& f) {
             f.addDevice(1, "usb-mic", false);
             f.addDevice(2, "built-in-mic", true);
             f.hardware.defaultInput = {0, 1};
         },
         "built-in-mic"},
        {"only an external default",
         [](Machine& f) {
             f.addDevice(5, "usb-mic", false);
             f.hardware.defaultInput = {0, 5};
         },
         "usb-mic"},
        {"unreadable transport type is not built-in",
         [](Machine& f) {
             f.addDevice(5, "usb-mic", std::nullopt);
             f.hardware.defaultInput = {0, 5};
         },
         "usb-mic"},
        {"a built-in output-only device does not count",
         [](Machine& f) {
             f.addDevice(1, "speakers", true, /*hasInput=*/false);
             f.addDevice(5, "usb-mic", false);
             f.hardware.defaultInput = {0, 5};
         },
         "usb-mic"},
        {"first built-in without identifier ends the search",
         [](Machine& f) {
             f.addDevice(1, std::nullopt, true);
             f.addDevice(2, "second-built-in", true);
             f.addDevice(5, "usb-mic", false);
             f.hardware.defaultInput = {0, 5};
         },
         "usb-mic"},
        {"no default input device", [](Machine& f) { f.addDevice(5, "usb-mic", false); }, ""},
        {"default input query fails",
         [](Machine& f) {
             f.addDevice(5, "usb-mic", false);
             f.hardware.defaultInput = {-1, 5};
         },
         ""},
        {"device list fails",
         [](Machine& f) {
             f.addDevice(2, "built-in-mic", true);
             // A failed listing hides even the built-in device, and since no default input is set
             // either, the result is empty.
             f.hardware.listFails = true;
         },
         ""},
        {"no devices at all", [](Machine&) {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Machine for every case keeps devices from one case out of the next.
        Machine f;
        c.setUp(f);
        auto settings = f.make();
        EXPECT_EQ(settings->selectedInputDeviceUID(), c.expected);
        EXPECT_EQ(f.defaults.writeCount(), 0);
    }
}

TEST_F(SettingsStore, StoredValuesAreReadByTheirType) {
    struct Case {
        const char* key;
        DefaultsValue stored;
        std::function<void(const SettingsManager&)> check;
    };
    // A value of the wrong type reads as that key's default. For example, "no" and 0.0 both give
    // true for autoCopyToClipboard, because only a stored bool counts. Hotkey raw values match
    // case-sensitively, so "Right_Option" gives rightControl.
    const Case cases[] = {
        {"sourceLanguage", std::string("auto"), [](auto& s) { EXPECT_EQ(s.sourceLanguage(), "auto"); }},
        {"sourceLanguage", std::string("zh-Hant"), [](auto& s) { EXPECT_EQ(s.sourceLanguage(), "zh-Hant"); }},
        // Only the picker's languages: anything else is the default.
        {"sourceLanguage", std::string(""), [](auto& s) { EXPECT_EQ(s.sourceLanguage(), "en-US"); }},
        {"sourceLanguage", std::string("de-de"), [](auto& s) { EXPECT_EQ(s.sourceLanguage(), "en-US"); }},
        {"sourceLanguage", std::string("klingon"), [](auto& s) { EXPECT_EQ(s.sourceLanguage(), "en-US"); }},
        {"sourceLanguage", true, [](auto& s) { EXPECT_EQ(s.sourceLanguage(), "en-US"); }},
        {"autoCopyToClipboard", std::string("no"), [](auto& s) { EXPECT_TRUE(s.autoCopyToClipboard()); }},
        {"autoCopyToClipboard", 0.0, [](auto& s) { EXPECT_TRUE(s.autoCopyToClipboard()); }},
        {"autoCopyToClipboard", false, [](auto& s) { EXPECT_FALSE(s.autoCopyToClipboard()); }},
        {"muteSystemAudioWhileRecording", false,
         [](auto& s) { EXPECT_FALSE(s.muteSystemAudioWhileRecording()); }},
        {"muteSystemAudioWhileRecording", std::string("false"),
         [](auto& s) { EXPECT_TRUE(s.muteSystemAudioWhileRecording()); }},
        {"launchAtLogin", true, [](auto& s) { EXPECT_TRUE(s.launchAtLogin()); }},
        {"launchAtLogin", std::string("true"), [](auto& s) { EXPECT_FALSE(s.launchAtLogin()); }},
        {"hotkeyModifier", std::string("right_option"),
         [](auto& s) { EXPECT_EQ(s.hotkeyModifier(), HotkeyModifier::rightAlt); }},
        {"hotkeyModifier", std::string("left_shift"),
         [](auto& s) { EXPECT_EQ(s.hotkeyModifier(), HotkeyModifier::leftShift); }},
        {"hotkeyModifier", std::string("Right_Option"),
         [](auto& s) { EXPECT_EQ(s.hotkeyModifier(), HotkeyModifier::rightControl); }},
        {"hotkeyModifier", std::string("caps_lock"),
         [](auto& s) { EXPECT_EQ(s.hotkeyModifier(), HotkeyModifier::rightControl); }},
        {"hotkeyModifier", true,
         [](auto& s) { EXPECT_EQ(s.hotkeyModifier(), HotkeyModifier::rightControl); }},
        // A stored Fn is the user's own choice and stays.
        {"hotkeyModifier", std::string("fn"),
         [](auto& s) { EXPECT_EQ(s.hotkeyModifier(), HotkeyModifier::fnKey); }},
        {"selectedInputDeviceUID", std::string("usb-mic"),
         [](auto& s) { EXPECT_EQ(s.selectedInputDeviceUID(), "usb-mic"); }},
        {"selectedInputDeviceUID", std::string(""),
         [](auto& s) { EXPECT_EQ(s.selectedInputDeviceUID(), "built-in-mic"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Machine f;
        f.addDevice(2, "built-in-mic", true);
        // The count is taken after this store, so only writes made by the manager itself are
        // compared.
        f.defaults.setObject(c.key, c.stored);
        int writesBefore = f.defaults.writeCount();
        auto settings = f.make();
        c.check(*settings);
        EXPECT_EQ(f.defaults.writeCount(), writesBefore);
        // An unusable stored value is left exactly as it was, neither rewritten nor removed.
        EXPECT_EQ(f.defaults.objectForKey(c.key), c.stored);
    }
}

TEST_F(SettingsStore, EachAssignmentWritesItsKeyWithItsType) {
    struct Case {
        const char* key;
        std::function<void(SettingsManager&)> assign;
        DefaultsValue written;
    };
    // Enum cases are stored by their raw string, which can differ from the case name: rightSuper
    // becomes "right_command".
    const Case cases[] = {
        {"sourceLanguage", [](auto& s) { s.sourceLanguage.set("de-DE"); }, std::string("de-DE")},
        {"autoCopyToClipboard", [](auto& s) { s.autoCopyToClipboard.set(false); }, false},
        {"muteSystemAudioWhileRecording", [](auto& s) { s.muteSystemAudioWhileRecording.set(false); }, false},
        {"launchAtLogin", [](auto& s) { s.launchAtLogin.set(true); }, true},
        {"hotkeyModifier", [](auto& s) { s.hotkeyModifier.set(HotkeyModifier::rightSuper); },
         std::string("right_command")},
        {"selectedInputDeviceUID", [](auto& s) { s.selectedInputDeviceUID.set("usb-mic"); },
         std::string("usb-mic")},
        // An equal value is written all the same.
        {"sourceLanguage", [](auto& s) { s.sourceLanguage.set("en-US"); }, std::string("en-US")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Machine f;
        auto settings = f.make();
        c.assign(*settings);
        // Exactly one write per assignment, even when the value equals the default, as the last
        // case shows.
        EXPECT_EQ(f.defaults.writeCount(), 1);
        EXPECT_EQ(f.defaults.objectForKey(c.key), c.written);
    }
}

TEST_F(SettingsStore, SubscribersSeeTheNewValueBeforeThePropertyChanges) {
    auto settings = make();
    std::vector<std::string> events;
    // Each Subscription is kept as a local so the callback stays registered for the whole test.
    Subscription willChange = settings->objectWillChange.subscribe(
        [&] { events.push_back("willChange:" + std::string(rawValue(settings->hotkeyModifier()))); });
    // The value subscriber receives the new value while the getter still returns the old one.
    Subscription values = settings->hotkeyModifier.subscribeToChanges([&](HotkeyModifier value) {
        events.push_back("value:" + std::string(rawValue(value)) + " while reading " +
                         std::string(rawValue(settings->hotkeyModifier())));
        // Nothing is stored yet when value subscribers run, so the write comes after them.
        EXPECT_EQ(defaults.objectForKey("hotkeyModifier"), std::nullopt);
    });

    settings->hotkeyModifier.set(HotkeyModifier::rightAlt);

    // objectWillChange fires first, while the old value is still readable; the value subscribers
    // come second.
    EXPECT_EQ(events, (std::vector<std::string>{"willChange:right_control",
                                                "value:right_option while reading right_control"}));
    // Only after both notifications do the getter and the database hold the new value.
    EXPECT_EQ(settings->hotkeyModifier(), HotkeyModifier::rightAlt);
    EXPECT_EQ(defaults.stringForKey("hotkeyModifier"), "right_option");
}

TEST_F(SettingsStore, LaunchAtLoginRegistersOnEveryAssignment) {
    // A stored true read at construction makes no login item call; only assignments do.
    defaults.setBool("launchAtLogin", true);
    auto settings = make();
    EXPECT_TRUE(loginItem.calls.empty());

    settings->launchAtLogin.set(true);
    settings->launchAtLogin.set(true);
    settings->launchAtLogin.set(false);

    // Every assignment calls the login item, even when the value is unchanged, and true maps to
    // register, false to unregister.
    EXPECT_EQ(loginItem.calls, (std::vector<std::string>{"register", "register", "unregister"}));
    EXPECT_EQ(defaults.objectForKey("launchAtLogin"), DefaultsValue(false));
}

TEST_F(SettingsStore, FailedRegistrationPrintsOneLineAndKeepsTheNewValue) {
    LogCapture log;
    // The message contains printf-style specifiers, and the expected log line shows them printed
    // literally.
    loginItem.failure = Error::make("Permission denied: %s %n");
    auto settings = make();

    settings->launchAtLogin.set(true);

    // A failed registration does not roll back the assignment: the getter and the database both
    // keep true.
    EXPECT_TRUE(settings->launchAtLogin());
    EXPECT_EQ(defaults.objectForKey("launchAtLogin"), DefaultsValue(true));
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{"stdout: Failed to update launch at login: Permission denied: %s %n"}));
}

}  // namespace
}  // namespace plumo

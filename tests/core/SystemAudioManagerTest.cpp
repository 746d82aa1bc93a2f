/*
 * Tests SystemAudioManager against FakeAudioHardware by setting up fake output devices and a
 * default output, calling muteSystemAudio and restoreSystemAudio, then checking device state, the
 * per-device write log and the lines printed on the "stdout" log channel. PrintedLines captures
 * those lines for its lifetime, and writesTo reduces the fake's write log to one device. A table
 * of RecordingCase values drives the plain round trip for devices with and without a mute switch
 * and with failing reads or writes. The other tests cover a second mute before a restore, a sound
 * server that does not answer, a device that disappears, a missing default output and a default
 * output that changes mid-recording.
 */
#include "core/SystemAudioManager.h"
#include "fakes/FakeAudioHardware.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace plumo {
namespace {

using Kind = FakeAudioHardware::Write::Kind;

// Collects the lines printed to standard output while it lives.
class PrintedLines {
  public:
    // Keeps only lines on the "stdout" channel and drops lines on any other channel, in the order
    // they are logged.
    PrintedLines() {
        setLogSink([this](std::string_view channel, std::string_view line) {
            if (channel == "stdout")
                lines.emplace_back(line);
        });
    }
    // The sink lambda captures this, so it is cleared with an empty function before the object and
    // its vector go away.
    ~PrintedLines() { setLogSink({}); }
    std::vector<std::string> lines;
};

// A fake write without its device, so that expected sequences can be written as plain {kind,
// value} lists and compared with the defaulted operator==.
struct Write {
    Kind kind;
    float value;
    bool operator==(const Write&) const = default;
};

// Keeps the order of hardware.writes and drops writes to other devices, so a test can check that
// one device was never touched (for example device 2 in RestoreAddressesTheDeviceMutedAtTheStart).
std::vector<Write> writesTo(const FakeAudioHardware& hardware, AudioDeviceID device) {
    std::vector<Write> writes;
    for (const auto& w : hardware.writes) {
        if (w.device == device)
            writes.push_back({w.kind, w.value});
    }
    return writes;
}

// One recording (mute, then restore) on a single default output device.
struct RecordingCase {
    const char* name;
    FakeAudioHardware::Device device;
    // The device's state after muteSystemAudio; mutedAfter and volumeAfter give its state after
    // restoreSystemAudio.
    bool mutedDuring;
    float volumeDuring;
    bool mutedAfter;
    float volumeAfter;
    // Every write to the device across both calls, in order.
    std::vector<Write> writes;
    // The expected "stdout" lines; empty means the round trip prints nothing.
    std::vector<std::string> printed;
};

// Builds an output-only device whose mute and volume reads both succeed: each pair is {status,
// value}, with status 0 meaning success.
FakeAudioHardware::Device outputDevice(bool hasMute, bool muted, float volume) {
    FakeAudioHardware::Device d;
    d.hasInput = false;
    d.hasMute = hasMute;
    d.muted = {0, muted};
    d.volume = {0, volume};
    return d;
}

std::vector<RecordingCase> recordingCases() {
    std::vector<RecordingCase> cases;
    // Already muted: the mute is still written as 1, and the restore writes the remembered muted
    // state (1) again instead of unmuting.
    cases.push_back({"AlreadyMutedStaysMuted",
                     outputDevice(true, true, 0.4f),
                     true,
                     0.4f,
                     true,
                     0.4f,
                     {{Kind::mute, 1}, {Kind::mute, 1}},
                     {}});
    cases.push_back({"AudibleIsMutedThenUnmutedVolumeUntouched",
                     outputDevice(true, false, 0.4f),
                     true,
                     0.4f,
                     false,
                     0.4f,
                     {{Kind::mute, 1}, {Kind::mute, 0}},
                     {}});
    // Without a mute switch the output is silenced by writing volume 0, and the restore writes
    // back the saved 0.4.
    cases.push_back({"NoMuteControlFallsBackToVolume",
                     outputDevice(false, false, 0.4f),
                     false,
                     0.0f,
                     false,
                     0.4f,
                     {{Kind::volume, 0.0f}, {Kind::volume, 0.4f}},
                     {}});

    auto noMuteNoVolume = outputDevice(false, false, 0.4f);
    // With the volume read failing (-50), no volume is saved, so the restore writes nothing and
    // the output stays at 0.
    noMuteNoVolume.volume.status = -50;
    cases.push_back({"NoMuteControlAndUnreadableVolumeIsLeftSilent",
                     noMuteNoVolume,
                     false,
                     0.0f,
                     false,
                     0.0f,
                     {{Kind::volume, 0.0f}},
                     {}});

    auto unreadableMute = outputDevice(true, false, 0.4f);
    // With the mute read failing, the restore unmutes (writes 0) rather than leaving the output
    // muted.
    unreadableMute.muted.status = -50;
    cases.push_back({"UnreadableMuteStateIsUnmutedAfter",
                     unreadableMute,
                     true,
                     0.4f,
                     false,
                     0.4f,
                     {{Kind::mute, 1}, {Kind::mute, 0}},
                     {}});

    auto refusesMute = outputDevice(true, false, 0.4f);
    // Mute writes refused with -7: the manager falls back to volume 0, and the restore tries
    // unmuting first (refused again) before writing 0.4. Each refused mute write prints one line.
    refusesMute.muteWriteStatus = -7;
    cases.push_back(
        {"RefusedMuteWriteFallsBackToVolume",
         refusesMute,
         false,
         0.0f,
         false,
         0.4f,
         {{Kind::mute, 1}, {Kind::volume, 0.0f}, {Kind::mute, 0}, {Kind::volume, 0.4f}},
         {"[SystemAudio] Failed to set mute state: -7", "[SystemAudio] Failed to set mute state: -7"}});

    auto refusesEverything = outputDevice(false, false, 0.4f);
    // Volume writes refused with -9: the fake keeps 0.4 throughout, and each refused write prints
    // one line.
    refusesEverything.volumeWriteStatus = -9;
    cases.push_back({"RefusedVolumeWriteIsPrintedOnly",
                     refusesEverything,
                     false,
                     0.4f,
                     false,
                     0.4f,
                     {{Kind::volume, 0.0f}, {Kind::volume, 0.4f}},
                     {"[SystemAudio] Failed to set volume: -9", "[SystemAudio] Failed to set volume: -9"}});
    return cases;
}

TEST(SystemAudioManager, MuteThenRestoreOneRecording) {
    // A nonzero id; 0 is what defaultOutputDevice() reports when no device is remembered.
    constexpr AudioDeviceID output = 7;
    for (const auto& c : recordingCases()) {
        SCOPED_TRACE(c.name);
        FakeAudioHardware hardware;
        hardware.devices[output] = c.device;
        hardware.defaultOutput = {0, output};
        // Created before the manager so that every line it prints is captured.
        PrintedLines printed;
        SystemAudioManager manager(hardware);

        manager.muteSystemAudio();
        EXPECT_EQ(manager.defaultOutputDevice(), output);
        EXPECT_EQ(hardware.devices[output].muted.value, c.mutedDuring);
        EXPECT_FLOAT_EQ(hardware.devices[output].volume.value, c.volumeDuring);

        manager.restoreSystemAudio();
        EXPECT_EQ(hardware.devices[output].muted.value, c.mutedAfter);
        EXPECT_FLOAT_EQ(hardware.devices[output].volume.value, c.volumeAfter);
        EXPECT_EQ(writesTo(hardware, output), c.writes);
        EXPECT_EQ(printed.lines, c.printed);

        // Back to idle: nothing remembered, and a further restore writes nothing.
        EXPECT_EQ(manager.defaultOutputDevice(), 0u);
        // After a successful restore, neither the saved volume nor the saved mute state is kept.
        EXPECT_FALSE(manager.savedVolume());
        EXPECT_FALSE(manager.wasMuted());
        // A restore while idle must add no writes at all.
        auto writeCount = hardware.writes.size();
        manager.restoreSystemAudio();
        EXPECT_EQ(hardware.writes.size(), writeCount);
    }
}

TEST(SystemAudioManager, RemembersWhatTheDeviceWasLikeBeforeMuting) {
    FakeAudioHardware hardware;
    hardware.devices[3] = outputDevice(true, false, 0.25f);
    hardware.defaultOutput = {0, 3};
    SystemAudioManager manager(hardware);

    manager.muteSystemAudio();
    EXPECT_EQ(manager.savedVolume(), 0.25f);
    EXPECT_EQ(manager.wasMuted(), false);

    // A second mute while muting (the stop found the setting off) first gives the
    // output back its state, then reads it: never its own mute as the user's.
    ASSERT_TRUE(hardware.devices[3].muted.value);
    // Changing the volume between the two mutes shows that the second mute reads the device again
    // (0.5) instead of keeping 0.25.
    hardware.devices[3].volume = {0, 0.5f};
    manager.muteSystemAudio();
    EXPECT_EQ(manager.savedVolume(), 0.5f);
    EXPECT_EQ(manager.wasMuted(), false);
    // Expected writes: mute, give back, mute again.
    EXPECT_EQ(writesTo(hardware, 3), (std::vector<Write>{{Kind::mute, 1}, {Kind::mute, 0}, {Kind::mute, 1}}));
    manager.restoreSystemAudio();
    EXPECT_FALSE(hardware.devices[3].muted.value);
}

// The server stops answering between the mute and the restore (stopped, restarting).
TEST(SystemAudioManager, ARestoreTheServerDidNotAnswerIsKeptUntilItIsDone) {
    struct Case {
        const char* name;
        bool hasMute;
        bool mutedBefore;
        float volumeBefore;
    };
    const Case cases[] = {
        {"audible output with a mute switch", true, false, 0.4f},
        {"output the user had muted", true, true, 0.4f},
        {"output without a mute switch", false, false, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioHardware hardware;
        hardware.devices[4] = outputDevice(c.hasMute, c.mutedBefore, c.volumeBefore);
        hardware.defaultOutput = {0, 4};
        PrintedLines printed;
        SystemAudioManager manager(hardware);
        manager.muteSystemAudio();
        // A copy of the muted state, used later to check that the second mute changes nothing.
        const auto during = hardware.devices[4];

        // With writes that get no answer, the restore returns false and stays waiting with device
        // 4 still remembered.
        hardware.devices[4].muteWriteStatus = FakeAudioHardware::noAnswer;
        hardware.devices[4].volumeWriteStatus = FakeAudioHardware::noAnswer;
        EXPECT_FALSE(manager.restoreSystemAudio());
        EXPECT_TRUE(manager.restoreWaiting());
        EXPECT_EQ(manager.defaultOutputDevice(), 4u);

        // The next recording's mute cannot give the output back either: it mutes
        // nothing more and keeps what the user had, rather than read our own mute.
        manager.muteSystemAudio();
        // With no mute switch no mute state is saved (nullopt); otherwise the user's state from
        // before the first mute is kept.
        EXPECT_EQ(manager.wasMuted(), c.hasMute ? std::optional(c.mutedBefore) : std::nullopt);
        EXPECT_EQ(manager.savedVolume(), c.volumeBefore);
        EXPECT_EQ(hardware.devices[4].muted.value, during.muted.value);
        EXPECT_EQ(hardware.devices[4].volume.value, during.volume.value);

        // The server answers again: the output gets the user's state back, once.
        hardware.devices[4].muteWriteStatus = 0;
        hardware.devices[4].volumeWriteStatus = 0;
        // Once writes succeed, the waiting restore completes and returns true, and the manager is
        // idle again.
        EXPECT_TRUE(manager.restoreSystemAudio());
        EXPECT_FALSE(manager.restoreWaiting());
        EXPECT_EQ(hardware.devices[4].muted.value, c.mutedBefore);
        EXPECT_FLOAT_EQ(hardware.devices[4].volume.value, c.volumeBefore);
        EXPECT_EQ(manager.defaultOutputDevice(), 0u);
        // The "does not answer" line is printed once, although both the restore and the following
        // mute met the unanswering server.
        EXPECT_EQ(std::count(
                      printed.lines.begin(), printed.lines.end(),
                      "[SystemAudio] The sound server does not answer; the output is restored once it does."),
                  1);
    }
}

// Any other failure (the device gone, a write refused) cannot be helped by waiting.
TEST(SystemAudioManager, ARefusedRestoreIsNotKept) {
    FakeAudioHardware hardware;
    hardware.devices[4] = outputDevice(true, false, 0.4f);
    hardware.defaultOutput = {0, 4};
    SystemAudioManager manager(hardware);
    manager.muteSystemAudio();
    // With the device gone, the failure is not noAnswer, so the restore returns true and drops its
    // state instead of waiting.
    hardware.devices.erase(4);
    EXPECT_TRUE(manager.restoreSystemAudio());
    EXPECT_FALSE(manager.restoreWaiting());
    EXPECT_EQ(manager.defaultOutputDevice(), 0u);
}

TEST(SystemAudioManager, WithoutDefaultOutputNothingIsMutedOrRestored) {
    struct Case {
        const char* name;
        // A status plus a device id: status 0 with device 0 names no device, and a nonzero status
        // makes the value 5 irrelevant.
        StatusOr<AudioDeviceID> defaultOutput;
        const char* line;
    };
    const Case cases[] = {
        {"ReadNamesNoDevice", {0, 0}, "[SystemAudio] Failed to get default output device: 0"},
        {"ReadFails", {-10851, 5}, "[SystemAudio] Failed to get default output device: -10851"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioHardware hardware;
        hardware.devices[5] = outputDevice(true, false, 0.4f);
        hardware.defaultOutput = c.defaultOutput;
        PrintedLines printed;
        SystemAudioManager manager(hardware);

        manager.muteSystemAudio();
        manager.restoreSystemAudio();
        EXPECT_EQ(manager.defaultOutputDevice(), 0u);
        // Only the mute prints its line; the restore has nothing remembered, so it neither writes
        // nor prints.
        EXPECT_TRUE(hardware.writes.empty());
        EXPECT_EQ(printed.lines, std::vector<std::string>{c.line});
    }
}

TEST(SystemAudioManager, RestoreAddressesTheDeviceMutedAtTheStart) {
    FakeAudioHardware hardware;
    hardware.devices[1] = outputDevice(true, false, 0.4f);  // speakers
    hardware.devices[2] = outputDevice(true, false, 0.8f);  // headphones, plugged in later
    hardware.defaultOutput = {0, 1};
    SystemAudioManager manager(hardware);

    manager.muteSystemAudio();
    // The default switches to device 2 between the calls, yet the restore still writes only to
    // device 1, the one muted at the start.
    hardware.defaultOutput = {0, 2};
    manager.restoreSystemAudio();

    EXPECT_FALSE(hardware.devices[1].muted.value);
    EXPECT_EQ(writesTo(hardware, 1), (std::vector<Write>{{Kind::mute, 1}, {Kind::mute, 0}}));
    EXPECT_TRUE(writesTo(hardware, 2).empty());
}

}  // namespace
}  // namespace plumo

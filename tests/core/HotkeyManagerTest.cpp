/*
 * Drives a HotkeyManager through a fake key-flags monitor and checks which callbacks fire and
 * whether the manager reports its key as held. The table test gives each case a fresh Fixture,
 * sets the chosen modifier and starts monitoring. It then replays the case's Steps: flag changes
 * through either monitor, a key that is no modifier, or a stop and start. The callbacks append
 * "down", "up" or "discard" to one list, which is compared whole at the end. The remaining tests
 * check isHeld without callbacks, the press-mask test, the install and removal of monitor tokens,
 * a refused global monitor, handlers outliving the manager and a restart from inside a callback.
 */
#include "core/HotkeyManager.h"
#include "fakes/FakeKeyFlagsMonitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plumo {
namespace {

using namespace modifier_flags;
using Strings = std::vector<std::string>;

// What a keyboard reports while these keys are held.
constexpr std::uint64_t leftShiftKey = shift | leftShift;
// Each constant ORs the flag of the modifier's kind with the flag of one side, so right shift held
// sets both shift and rightShift, as a keyboard reports it.
constexpr std::uint64_t rightShiftKey = shift | rightShift;
constexpr std::uint64_t leftAltKey = alt | leftAlt;
constexpr std::uint64_t rightAltKey = alt | rightAlt;
constexpr std::uint64_t leftSuperKey = super | leftSuper;
constexpr std::uint64_t leftControlKey = control | leftControl;
constexpr std::uint64_t rightControlKey = control | rightControl;

// The three callbacks capture this and append to calls, so the order of presses, releases and
// discards becomes a list that a case can compare in one expectation.
struct Fixture {
    FakeKeyFlagsMonitor monitors;
    // Declared after monitors, so the manager is built on a monitor that already exists and is
    // destroyed before it.
    HotkeyManager manager{monitors};
    Strings calls;

    Fixture() {
        manager.onKeyDown = [this] { calls.push_back("down"); };
        manager.onKeyUp = [this] { calls.push_back("up"); };
        manager.onDiscard = [this] { calls.push_back("discard"); };
    }
};

// One step of a sequence: flags through the global or the local monitor, a key that
// is no modifier pressed with these flags held (global), or a restart.
struct Step {
    // For stop and start, flags keeps its default of 0 and is never read.
    enum class Kind { global, local, otherKey, stop, start } kind;
    std::uint64_t flags = 0;
};
Step otherKey(std::uint64_t flags) {
    return {Step::Kind::otherKey, flags};
}
Step global(std::uint64_t flags) {
    return {Step::Kind::global, flags};
}
Step local(std::uint64_t flags) {
    return {Step::Kind::local, flags};
}
// Brace initialisation sets only the kind, so both shared restart steps carry flags 0.
const Step stop{Step::Kind::stop};
const Step start{Step::Kind::start};

// Each case builds its own Fixture, so no held key, installed monitor or recorded call from one
// case leaks into the next.
TEST(HotkeyManager, TurnsFlagChangesIntoOnePressAndOneRelease) {
    struct Case {
        const char* name;
        HotkeyModifier key;
        std::vector<Step> steps;
        Strings calls;
        // The expected isHeld after the last step; "repeated events while down" ends with left
        // shift still down, so it expects true after a single "down".
        bool heldAtEnd;
    };
    // Example, "shift first": right alt is chosen and left shift goes down. Right alt then joins
    // while shift, a conflicting modifier, is held, so nothing happens. Shift then lifts with
    // right alt still down, so the key is taken ("down"), and its release gives "up". In the next
    // case right alt lifts first and is never taken.
    const Case cases[] = {
        {"press and release", HotkeyModifier::fnKey, {global(fnKey), global(0)}, {"down", "up"}, false},
        {"the local monitor counts the same",
         HotkeyModifier::fnKey,
         {local(fnKey), local(0)},
         {"down", "up"},
         false},
        {"shift first: taken when shift goes up, released with the key",
         HotkeyModifier::rightAlt,
         {global(leftShiftKey), global(leftShiftKey | rightAltKey), global(rightAltKey), global(0)},
         {"down", "up"},
         false},
        {"shift first and the key released first: never taken",
         HotkeyModifier::rightAlt,
         {global(leftShiftKey), global(leftShiftKey | rightAltKey), global(leftShiftKey), global(0)},
         {},
         false},
        {"command during a held fn changes nothing; fn up releases",
         HotkeyModifier::fnKey,
         {global(fnKey), global(fnKey | leftSuperKey), global(leftSuperKey), global(0)},
         {"down", "up"},
         false},
        {"caps lock neither presses nor blocks",
         HotkeyModifier::fnKey,
         {global(capsLock), global(capsLock | fnKey), global(capsLock)},
         {"down", "up"},
         false},
        {"repeated events while down: one press",
         HotkeyModifier::leftShift,
         {global(leftShiftKey), global(leftShiftKey), local(leftShiftKey), global(leftShiftKey | capsLock)},
         {"down"},
         true},
        {"the other key of the pair is ignored and does not block",
         HotkeyModifier::rightAlt,
         {global(leftAltKey), global(leftAltKey | rightAltKey), global(leftAltKey), global(0)},
         {"down", "up"},
         false},
        {"the twin shift counts as shift for a right shift press",
         HotkeyModifier::rightShift,
         {global(leftShiftKey), global(leftShiftKey | rightShiftKey), global(rightShiftKey), global(0)},
         {"down", "up"},
         false},
        {"right control with left control held",
         HotkeyModifier::rightControl,
         {global(leftControlKey | rightControlKey), global(rightControlKey), global(0)},
         {"down", "up"},
         false},
        {"a conflicting modifier alone never releases",
         HotkeyModifier::leftSuper,
         {global(leftSuperKey), global(leftSuperKey | leftShiftKey), global(leftSuperKey)},
         {"down"},
         true},
        {"stop during a hold: no release; the next press after a start counts",
         HotkeyModifier::fnKey,
         {global(fnKey), stop, start, global(0), global(fnKey), global(0)},
         {"down", "down", "up"},
         false},
        {"a key still down after a restart is taken at its next event",
         HotkeyModifier::fnKey,
         {global(fnKey), stop, start, global(fnKey | capsLock)},
         {"down", "down"},
         true},
        // A key that is no modifier during the hold: the key was part of a shortcut.
        {"right ctrl + c: discarded at c, and the release calls nothing",
         HotkeyModifier::rightControl,
         {global(rightControlKey), otherKey(rightControlKey), global(0)},
         {"down", "discard"},
         false},
        {"a second key of the same shortcut changes nothing more",
         HotkeyModifier::rightControl,
         {global(rightControlKey), otherKey(rightControlKey), global(rightControlKey | leftShiftKey),
          otherKey(rightControlKey | leftShiftKey), global(rightControlKey), global(0)},
         {"down", "discard"},
         false},
        {"after the shortcut the next press is a hold again",
         HotkeyModifier::rightControl,
         {global(rightControlKey), otherKey(rightControlKey), global(0), global(rightControlKey), global(0)},
         {"down", "discard", "down", "up"},
         false},
        {"keys with other modifiers held, the chosen key not taken: nothing",
         HotkeyModifier::rightControl,
         {global(leftShiftKey), otherKey(leftShiftKey), global(leftShiftKey | rightControlKey),
          otherKey(leftShiftKey | rightControlKey), global(rightControlKey), global(0)},
         {"down", "up"},
         false},
        {"the other key of the pair held for a shortcut: nothing",
         HotkeyModifier::rightControl,
         {global(leftControlKey), otherKey(leftControlKey), global(0)},
         {},
         false},
        {"stopped inside a shortcut: the next hold is whole",
         HotkeyModifier::fnKey,
         {global(fnKey), otherKey(fnKey), stop, start, global(0), global(fnKey), global(0)},
         {"down", "discard", "down", "up"},
         false},
    };
    for (const Case& c : cases) {
        // Labels any failing expectation with the case name, since all cases share one test.
        SCOPED_TRACE(c.name);
        Fixture f;
        // Set before the first step, so every event of the case is judged against the chosen key.
        f.manager.modifier = c.key;
        f.manager.startMonitoring();
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::Kind::global:
                    f.monitors.sendGlobal(step.flags);
                    break;
                case Step::Kind::local:
                    f.monitors.sendLocal(step.flags);
                    break;
                case Step::Kind::otherKey:
                    f.monitors.sendGlobalOtherKey(step.flags);
                    break;
                case Step::Kind::stop:
                    // Stopping during a hold must clear isHeld at once and, as the case lists
                    // show, must not call onKeyUp.
                    f.manager.stopMonitoring();
                    EXPECT_FALSE(f.manager.isHeld);
                    break;
                case Step::Kind::start:
                    f.manager.startMonitoring();
                    break;
            }
        }
        // The whole sequence is compared, so a missing, extra or reordered callback fails the
        // case.
        EXPECT_EQ(f.calls, c.calls);
        EXPECT_EQ(f.manager.isHeld, c.heldAtEnd);
    }
}

// No callbacks and no modifier are set, so the default modifier must be one that rightControlKey
// presses; the held state changes even with nothing to notify.
TEST(HotkeyManager, IsHeldSwitchesWithoutCallbacks) {
    FakeKeyFlagsMonitor monitors;
    HotkeyManager manager(monitors);
    manager.startMonitoring();
    monitors.sendGlobal(rightControlKey);
    EXPECT_TRUE(manager.isHeld);
    // The release comes through the local monitor after a press through the global one, so both
    // monitors update the same held state.
    monitors.sendLocal(0);
    EXPECT_FALSE(manager.isHeld);
}

// Only the modifier's own side bit decides: rightSuper alone or with extra shift counts, while the
// bare super kind bit, or super with the left side, does not.
TEST(HotkeyManager, IsModifierDownTestsOnlyThePressMask) {
    FakeKeyFlagsMonitor monitors;
    HotkeyManager manager(monitors);
    manager.modifier = HotkeyModifier::rightSuper;
    EXPECT_TRUE(manager.isModifierDown({rightSuper}));
    EXPECT_TRUE(manager.isModifierDown({super | rightSuper | shift}));
    EXPECT_FALSE(manager.isModifierDown({super | leftSuper}));
    EXPECT_FALSE(manager.isModifierDown({super}));
}

// The fake numbers tokens in install order and logs each install and removal. A second start first
// removes both old monitors, then installs a new pair with fresh tokens.
TEST(HotkeyManager, RestartReplacesBothMonitorsAndDestructionRemovesThem) {
    FakeKeyFlagsMonitor monitors;
    {
        HotkeyManager manager(monitors);
        EXPECT_EQ(manager.globalFlagsMonitor(), std::nullopt);
        manager.startMonitoring();
        manager.startMonitoring();
        EXPECT_EQ(monitors.log,
                  (Strings{"global:1", "local:2", "remove:1", "remove:2", "global:3", "local:4"}));
        EXPECT_EQ(manager.globalFlagsMonitor(), KeyMonitorToken{3});
        EXPECT_EQ(manager.localFlagsMonitor(), KeyMonitorToken{4});
        manager.stopMonitoring();
        EXPECT_EQ(manager.globalFlagsMonitor(), std::nullopt);
        EXPECT_EQ(manager.localFlagsMonitor(), std::nullopt);
        manager.startMonitoring();
    }
    // The manager is still monitoring when it goes out of scope, so its destruction must remove
    // both monitors.
    EXPECT_EQ(monitors.installedCount(), 0u);
}

// The refused global install takes no token, so the local monitor gets token 1, and stopping
// removes only it.
TEST(HotkeyManager, ARefusedGlobalMonitorLeavesItsFieldEmptyAndTheLocalOneWorks) {
    FakeKeyFlagsMonitor monitors;
    monitors.refuseGlobal = true;
    HotkeyManager manager(monitors);
    manager.startMonitoring();
    EXPECT_EQ(manager.globalFlagsMonitor(), std::nullopt);
    ASSERT_TRUE(manager.localFlagsMonitor().has_value());
    monitors.sendLocal(rightControlKey);
    EXPECT_TRUE(manager.isHeld);
    manager.stopMonitoring();
    EXPECT_EQ(monitors.log, (Strings{"local:1", "remove:1"}));
}

// The fake keeps every handler it was ever given; calling them after the manager is destroyed must
// not reach onKeyDown.
TEST(HotkeyManager, EventsAfterTheManagerIsGoneAreIgnored) {
    FakeKeyFlagsMonitor monitors;
    int downs = 0;
    auto manager = std::make_unique<HotkeyManager>(monitors);
    manager->onKeyDown = [&] { ++downs; };
    manager->startMonitoring();
    manager.reset();
    for (auto& handler : monitors.everInstalled) handler(FlagsChangedEvent{rightControlKey});
    EXPECT_EQ(downs, 0);
}

// The callback changes the modifier and restarts monitoring from inside the event that pressed the
// key.
TEST(HotkeyManager, ACallbackMayRestartMonitoring) {
    FakeKeyFlagsMonitor monitors;
    HotkeyManager manager(monitors);
    int downs = 0;
    manager.onKeyDown = [&] {
        ++downs;
        manager.modifier = HotkeyModifier::leftShift;
        manager.startMonitoring();
    };
    manager.startMonitoring();
    monitors.sendGlobal(rightControlKey);
    EXPECT_EQ(downs, 1);
    // The restart clears isHeld while right control is still down, and the new monitors then take
    // the left shift press as a second "down".
    EXPECT_FALSE(manager.isHeld);  // cleared by the restart inside the call
    monitors.sendGlobal(leftShiftKey);
    EXPECT_EQ(downs, 2);
}

}  // namespace
}  // namespace plumo

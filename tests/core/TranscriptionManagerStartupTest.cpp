/*
 * Checks how TranscriptionManager starts up against the fakes in ManagerHarness. The first test
 * wraps the defaults, the microphone and both path lookups in tracing decorators that write to one
 * shared Trace. The audio hardware's call hook writes to the same Trace, so the test can pin down
 * the order in which startup consults each service. Every test drives deferred work by hand
 * through the harness scheduler's runUntilIdle. This lets it check the manager's state both before
 * and after the speech model loads. Other tests cover the microphone answers, the life of the
 * startup task and ModelState equality.
 */
#include "ManagerHarness.h"

#include <gtest/gtest.h>

#include <thread>

namespace plumo::test {
namespace {

// The problem expected whenever the microphone is denied or restricted; it carries an empty
// message.
const Problem denied{Problem::Kind::microphoneDenied, ""};

// Records which service the manager asks, in order.
struct Trace {
    // Each tracing wrapper and hook appends here, and the whole vector is compared at once, so a
    // missing, extra or reordered call fails the test.
    std::vector<std::string> calls;
};

// Logs only reads; setObject and removeObject pass straight through untraced, so the trace shows
// which keys startup reads but not what it stores.
class TracingDefaults final : public UserDefaults {
  public:
    // Keeps references only: the inner store and the trace must outlive the wrapper, which they do
    // as locals declared before it.
    TracingDefaults(MemoryDefaults& inner, Trace& trace) : inner_(inner), trace_(trace) {}
    std::optional<DefaultsValue> objectForKey(std::string_view key) const override {
        // For example, a read of the model key is logged as "read whisperModelName".
        trace_.calls.push_back("read " + std::string(key));
        return inner_.objectForKey(key);
    }
    void setObject(std::string_view key, DefaultsValue value) override {
        inner_.setObject(key, std::move(value));
    }
    void removeObject(std::string_view key) override { inner_.removeObject(key); }

  private:
    MemoryDefaults& inner_;
    Trace& trace_;
};

// Always answers authorized, so startup has no reason to request access and the trace has exactly
// one microphone entry.
class TracingMicrophone final : public MicrophoneAuthorization {
  public:
    explicit TracingMicrophone(Trace& trace) : trace_(trace) {}
    MicrophoneAuthorizationStatus status() override {
        trace_.calls.push_back("microphone status");
        return MicrophoneAuthorizationStatus::authorized;
    }
    // The callback is dropped unanswered; nothing waits on it because status() is already
    // authorized.
    void requestAccess(std::function<void(bool)>) override {}

  private:
    Trace& trace_;
};

TEST(TranscriptionManagerStartup, RunsItsStepsInOrderAndLoadsOnlyAfterCreationReturns) {
    ManagerHarness h;
    h.makeShippedModel();
    Trace trace;
    TracingDefaults defaults(h.defaults, trace);
    TracingMicrophone microphone(trace);
    // Settings are built on the untraced h.defaults, so their own reads stay out of the trace;
    // only the manager's reads through deps show up.
    h.settings = std::make_unique<SettingsManager>(h.defaults, h.audioHardware, h.loginItem);
    // Yields the "inputCapableDevices" and "addDeviceListListener" entries.
    h.audioHardware.onCall = [&](std::string_view call) { trace.calls.emplace_back(call); };
    // The harness fakes serve for every service that is not traced; deps swaps in the tracing
    // defaults, microphone and path lambdas.
    auto base = h.dependencies();
    TranscriptionManager::Dependencies deps{
        base.scheduler,
        defaults,
        base.audioHardware,
        microphone,
        base.audioEngines,
        base.audioConverters,
        base.speechEngines,
        base.clipboard,
        base.pasteKeystroke,
        base.overlay,
        [&]() -> std::optional<std::filesystem::path> {
            trace.calls.emplace_back("documents folder");
            return h.documents.path();
        },
        [&](std::string_view name, std::string_view extension) -> std::optional<std::filesystem::path> {
            trace.calls.emplace_back("resource");
            return base.resourcePath(name, extension);
        }};

    // create does only the synchronous part of startup; the model load is queued on the scheduler
    // and has not run yet.
    h.manager = TranscriptionManager::create(*h.settings, deps);

    EXPECT_EQ(trace.calls, (std::vector<std::string>{
                               "read whisperModelName",      // the chosen model
                               "microphone status",          // authorisation check
                               "read transcriptionHistory",  // history
                               "resource",                   // downloaded models: the shipped entry
                               "documents folder",           // downloaded models: the store
                               "inputCapableDevices",        // input devices
                               "addDeviceListListener",      // device-change listener
                           }));
    EXPECT_TRUE(h.manager->isAuthorized());
    EXPECT_EQ(h.manager->modelState(), TranscriptionManager::ModelState::notLoaded());
    // No engine has been configured, which proves the load waits until creation returns and the
    // scheduler runs.
    EXPECT_TRUE(h.speechEngines.configurations.empty());
    EXPECT_FALSE(h.manager->startupTask().done());

    // Runs the queued load: one engine creation, the state becomes ready and the startup task
    // finishes.
    h.scheduler.runUntilIdle();
    EXPECT_EQ(h.speechEngines.configurations.size(), 1u);
    EXPECT_EQ(h.manager->modelState(), TranscriptionManager::ModelState::ready());
    EXPECT_TRUE(h.manager->startupTask().done());
}

TEST(TranscriptionManagerStartup, FirstLaunchUsesTheShippedModelWithoutStoringIt) {
    ManagerHarness h;
    auto& manager = h.start();

    // With nothing stored, the current model is the shipped one.
    EXPECT_EQ(manager.currentModelName(), "openai_whisper-tiny.en");
    EXPECT_TRUE(manager.transcriptionHistory().empty());
    EXPECT_EQ(manager.modelState(), TranscriptionManager::ModelState::notLoaded());
    EXPECT_EQ(manager.modelDownloadProgress(), 0.0);
    EXPECT_EQ(manager.speechEngine(), nullptr);
    h.scheduler.runUntilIdle();
    // Even after the load, the key stays absent: the shipped model is used but never written back.
    EXPECT_EQ(h.defaults.objectForKey("whisperModelName"), std::nullopt);
    EXPECT_EQ(h.audioHardware.listenerCount(), 1u);
}

// The stored name is not checked against the downloaded models; the engine is configured with it
// as it stands.
TEST(TranscriptionManagerStartup, AStoredModelNameIsUsedUnchecked) {
    ManagerHarness h;
    h.defaults.setString("whisperModelName", "openai_whisper-small");
    auto& manager = h.start();
    EXPECT_EQ(manager.currentModelName(), "openai_whisper-small");
    h.scheduler.runUntilIdle();
    ASSERT_EQ(h.speechEngines.configurations.size(), 1u);
    EXPECT_EQ(h.speechEngines.configurations[0].model, "openai_whisper-small");
}

TEST(TranscriptionManagerStartup, TheStartupTaskKeepsTheManagerAliveUntilTheLoadEnds) {
    ManagerHarness h;
    // The fake engine factory keeps each creation pending until releaseAll, so the load cannot
    // finish.
    h.speechEngines.holdCreations = true;
    h.start();
    std::weak_ptr<TranscriptionManager> weak = h.manager;
    // Drops the harness's reference; the weak pointer stays alive only because the pending startup
    // task holds a strong one.
    h.manager.reset();

    h.scheduler.runUntilIdle();
    EXPECT_FALSE(weak.expired());
    ASSERT_EQ(h.speechEngines.pending.size(), 1u);

    // Completing the creation lets the startup task end and let go of the last reference.
    h.speechEngines.releaseAll();
    h.scheduler.runUntilIdle();
    EXPECT_TRUE(weak.expired());
}

TEST(TranscriptionManagerStartup, MicrophoneStatusDecidesAuthorisationAndTheMessage) {
    using Status = MicrophoneAuthorizationStatus;
    struct Case {
        Status status;
        std::string reason;  // what the platform says about `other`
        bool authorized;
        std::optional<Problem> problem;
    };
    const std::string noServer = "No sound server is running (Connection refused).";
    // Denied and restricted both give the denied problem. Other with no reason gives no problem,
    // while other with a reason gives an unavailable problem carrying that text. A status cast
    // from a bare integer behaves like other with no reason.
    const Case cases[] = {
        {Status::authorized, "", true, std::nullopt},
        {Status::denied, "", false, denied},
        {Status::restricted, "", false, denied},
        {Status::other, "", false, std::nullopt},
        // No sound server: the record button is greyed, and the line says why.
        {Status::other, noServer, false, Problem{Problem::Kind::microphoneUnavailable, noServer}},
        {static_cast<Status>(42), "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Labels each failure with the status as an integer.
        SCOPED_TRACE(static_cast<int>(c.status));
        ManagerHarness h;
        h.microphone.current = c.status;
        h.microphone.reason = c.reason;
        auto& manager = h.start();
        EXPECT_EQ(manager.isAuthorized(), c.authorized);
        EXPECT_EQ(manager.problem(), c.problem);
        // None of these statuses asks for access; only notDetermined does, as the next test shows.
        EXPECT_TRUE(h.microphone.pendingRequests.empty());
        // The model is loaded whatever the answer.
        h.scheduler.runUntilIdle();
        EXPECT_EQ(manager.modelState(), TranscriptionManager::ModelState::ready());
    }
}

TEST(TranscriptionManagerStartup, AnUndecidedMicrophoneTakesTheAnswerOnTheMainThread) {
    for (bool granted : {true, false}) {
        SCOPED_TRACE(granted);
        ManagerHarness h;
        h.microphone.current = MicrophoneAuthorizationStatus::notDetermined;
        auto& manager = h.start();
        EXPECT_FALSE(manager.isAuthorized());
        EXPECT_EQ(manager.problem(), std::nullopt);
        ASSERT_EQ(h.microphone.pendingRequests.size(), 1u);

        // The answer arrives from another thread, as a platform callback would.
        std::thread system([&] { h.microphone.answer(granted); });
        system.join();
        EXPECT_FALSE(manager.isAuthorized());  // not before the main thread takes it

        // Runs the task the answer posted; only now does authorisation change.
        h.scheduler.runUntilIdle();
        EXPECT_EQ(manager.isAuthorized(), granted);
        // A refusal sets the denied problem, and a grant leaves no problem.
        EXPECT_EQ(manager.problem(), granted ? std::nullopt : std::optional(denied));
    }
}

TEST(TranscriptionManagerStartup, AnAnswerForAManagerThatIsGoneIsDropped) {
    ManagerHarness h;
    h.microphone.current = MicrophoneAuthorizationStatus::notDetermined;
    h.start();
    // Lets startup finish so the task drops its reference and the reset below destroys the
    // manager.
    h.scheduler.runUntilIdle();
    std::weak_ptr<TranscriptionManager> weak = h.manager;
    h.manager.reset();
    ASSERT_TRUE(weak.expired());

    h.microphone.answer(true);
    // The answer still posts one task to the main thread, and that single task runs even though no
    // manager is left to update.
    EXPECT_EQ(h.scheduler.runUntilIdle(), 1);
}

// Failed states compare their messages too, and an empty message still differs from ready.
TEST(TranscriptionManagerStartup, FailedStatesAreEqualOnlyWithEqualMessages) {
    using State = TranscriptionManager::ModelState;
    EXPECT_EQ(State::failed("a"), State::failed("a"));
    EXPECT_NE(State::failed("a"), State::failed("b"));
    EXPECT_NE(State::failed(""), State::ready());
    EXPECT_NE(State::loading(), State::downloading());
}

}  // namespace
}  // namespace plumo::test

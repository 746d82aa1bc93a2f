#include "platform/pulse/PulseMicrophoneAuthorization.h"
#include "support/ScopedEnvironment.h"
#include "support/sound/PulseServer.h"

#include <gtest/gtest.h>

#include <future>

namespace plumo::test {
namespace {

// The status, and what a request answers, on a server that behaves as given.
struct Outcome {
    MicrophoneAuthorizationStatus status;
    bool granted;
};

Outcome ask(std::string* reason = nullptr) {
    PulseMicrophoneAuthorization authorization;
    Outcome outcome{authorization.status(), false};
    if (reason)
        *reason = authorization.otherStatusReason();
    std::promise<bool> answer;
    authorization.requestAccess([&](bool granted) { answer.set_value(granted); });
    outcome.granted = answer.get_future().get();
    return outcome;
}

TEST(PulseMicrophoneAuthorization, AuthorisedWhenTheServerAcceptsUs) {
    PulseServer server;
    ASSERT_TRUE(server.ok());
    auto outcome = ask();
    EXPECT_EQ(outcome.status, MicrophoneAuthorizationStatus::authorized);
    EXPECT_TRUE(outcome.granted);
}

TEST(PulseMicrophoneAuthorization, DeniedWhenTheServerRefusesAccess) {
    PulseServer server(/*allowClients=*/false);
    if (!server.ok())
        GTEST_SKIP() << "a refusing server needs root to run as another user";
    auto outcome = ask();
    EXPECT_EQ(outcome.status, MicrophoneAuthorizationStatus::denied);
    EXPECT_FALSE(outcome.granted);
}

TEST(PulseMicrophoneAuthorization, OtherWhenNoServerAnswers) {
    TempDir dir;
    const ScopedEnvironment noServer("PULSE_SERVER", "unix:" + (dir / "absent").string());
    std::string reason;
    auto outcome = ask(&reason);
    EXPECT_EQ(outcome.status, MicrophoneAuthorizationStatus::other);
    EXPECT_FALSE(outcome.granted);
    EXPECT_EQ(reason, "No sound server is running (Connection refused).");
}

}  // namespace
}  // namespace plumo::test

// What the user sees after each thing that can go wrong on the way to a dictation:
// the problem the core publishes, and the sentence the error line shows for it.

#include "ViewHarness.h"

#include "views/Labels.h"
#include "views/ProblemText.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace plumo::test {
namespace {

using ModelState = TranscriptionManager::ModelState;
using Kind = Problem::Kind;

// A constant nonzero buffer of 5000 samples at 0.3, handed to dictate and capture wherever a case
// needs recorded audio.
std::vector<float> speech() {
    return std::vector<float>(5000, 0.3f);
}

// Each case starts from a fresh harness whose model is ready and whose transcribe tab is showing,
// fires one event and settles. It then checks the problem the manager publishes and the error
// line, which is either visible with exactly the expected sentence or hidden when line is nullptr.
TEST(Problems, EachEventShowsItsProblemInTheErrorLine) {
    struct Case {
        const char* name;
        std::function<void(ViewHarness&)> event;  // on a popup whose model is ready
        std::optional<Problem> problem;
        const char* line;  // the error line's text; nullptr: the line is hidden
    };
    // Two case lambdas capture noServer by reference; it is declared in the same scope before the
    // array and outlives every call.
    const std::string noServer = "No sound server is running (Connection refused).";
    const Case cases[] = {
        {"the sound server refuses the microphone",
         [](ViewHarness& h) {
             h.managers.microphone.current = MicrophoneAuthorizationStatus::denied;
             h.manager().checkMicrophoneAuthorization();
         },
         Problem{Kind::microphoneDenied, ""},
         "Microphone access denied. Please allow it in your desktop's privacy or sound settings."},
        {"no sound server, then the key",
         [&](ViewHarness& h) {
             // Status other with a reason gives microphoneUnavailable carrying that reason as its
             // detail; the following case has no reason and gives microphoneNotAuthorized with an
             // empty detail.
             h.managers.microphone.current = MicrophoneAuthorizationStatus::other;
             h.managers.microphone.reason = noServer;
             h.manager().checkMicrophoneAuthorization();
             h.manager().startRecording();
         },
         Problem{Kind::microphoneUnavailable, noServer},
         "Microphone not available: No sound server is running (Connection refused)."},
        {"the key without a microphone and without a reason",
         [](ViewHarness& h) {
             h.managers.microphone.current = MicrophoneAuthorizationStatus::other;
             h.manager().checkMicrophoneAuthorization();
             h.manager().startRecording();
         },
         Problem{Kind::microphoneNotAuthorized, ""}, "Microphone not authorized."},
        {"the microphone comes back: its problem goes",
         [&](ViewHarness& h) {
             h.managers.microphone.current = MicrophoneAuthorizationStatus::other;
             h.managers.microphone.reason = noServer;
             h.manager().checkMicrophoneAuthorization();
             // After the status turns authorized, soundServerNews() makes the manager look again,
             // and the earlier problem must be gone: nullopt, with the line hidden.
             h.managers.microphone.current = MicrophoneAuthorizationStatus::authorized;
             h.manager().soundServerNews();
         },
         std::nullopt, nullptr},
        // The button already says what the model is doing.
        {"the key while the model loads",
         [](ViewHarness& h) {
             // modelNotReady is published, yet the expected line is nullptr, so the error line
             // stays hidden for this kind.
             h.manager().modelState.set(ModelState::loading());
             h.manager().startRecording();
         },
         Problem{Kind::modelNotReady, ""}, nullptr},
        {"the key while the model downloads, then the model is ready",
         [](ViewHarness& h) {
             // holdCreations leaves the new engine's creation pending so the key arrives
             // mid-switch; releaseAll and runUntilIdle then complete the switch, after which no
             // problem may remain.
             h.managers.speechEngines.holdCreations = true;
             Task switching = h.manager().switchModel("openai_whisper-base");
             h.manager().startRecording();
             h.managers.speechEngines.releaseAll();
             h.managers.scheduler.runUntilIdle();
         },
         std::nullopt, nullptr},
        {"the key after a failed load",
         [](ViewHarness& h) {
             h.manager().modelState.set(
                 ModelState::failed("The model hub has no file config.json (HTTP 404)."));
             h.manager().startRecording();
         },
         Problem{Kind::modelFailed, "The model hub has no file config.json (HTTP 404)."},
         "Failed to load Whisper model: The model hub has no file config.json (HTTP 404)."},
        {"the capture does not start",
         [](ViewHarness& h) {
             // An error queued on the shared fake audio engine makes the next start fail, and its
             // message becomes the problem's detail.
             h.managers.audioEngines.shared->startErrors.push_back(Error::make("Device or resource busy."));
             h.manager().startRecording();
         },
         Problem{Kind::audioEngineFailed, "Device or resource busy."},
         "Failed to start audio engine: Device or resource busy."},
        {"the speech engine fails",
         [](ViewHarness& h) {
             // The error is queued as the next answer of the most recently created speech engine,
             // so the dictation that follows receives it.
             h.managers.speechEngines.created.back()->answers.emplace_back(
                 Error::make("The model ran out of memory."));
             h.managers.dictate(speech());
         },
         Problem{Kind::transcriptionFailed, "The model ran out of memory."},
         "Transcription failed: The model ran out of memory."},
        {"a model switch takes the engine away mid-dictation",
         [](ViewHarness& h) {
             // A recording is captured and stopped, then a switch begins with creation held and
             // drain() runs the pending work; the case expects noEngine with the sentence "Whisper
             // model is not loaded."
             h.manager().startRecording();
             h.managers.capture(speech());
             h.manager().stopRecording();
             h.managers.speechEngines.holdCreations = true;
             Task switching = h.manager().switchModel("openai_whisper-base");
             h.managers.drain();
             h.managers.speechEngines.releaseAll();
             h.managers.scheduler.runUntilIdle();
         },
         Problem{Kind::noEngine, ""}, "Whisper model is not loaded."},
        {"a refusal, then a recording that starts",
         [](ViewHarness& h) {
             h.managers.audioEngines.shared->startErrors.push_back(Error::make("Device or resource busy."));
             // The first start consumes the queued error; the second start has none left, and the
             // refusal must be cleared.
             h.manager().startRecording();
             h.manager().startRecording();
         },
         std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewHarness h(ViewHarness::Model::ready);
        h.show<TranscribeTab>();
        c.event(h);
        h.settle();

        // The comparison is against an optional, so a case that expects nullopt fails if any
        // problem is left.
        EXPECT_EQ(h.manager().problem(), c.problem);
        auto* line = h.find<LineLimitedLabel>(QStringLiteral("errorLine"));
        EXPECT_EQ(line->isVisible(), c.line != nullptr);
        if (c.line) {
            EXPECT_EQ(line->fullText().toStdString(), c.line);
        }
        // A recording that is still running is stopped and pending work drained before the harness
        // is destroyed.
        if (h.manager().isRecording())
            h.manager().stopRecording();
        h.managers.drain();
    }
}

// Every kind has its sentence; those with a detail end with it.
TEST(Problems, EveryKindHasItsSentence) {
    const struct {
        Problem problem;
        const char* text;
    } cases[] = {
        {{Kind::settingsFile, "Plumo couldn't save its settings: No space left on device."},
         "Plumo couldn't save its settings: No space left on device."},
        {{Kind::microphoneDenied, ""},
         "Microphone access denied. Please allow it in your desktop's privacy or sound settings."},
        {{Kind::microphoneUnavailable, "No sound server."}, "Microphone not available: No sound server."},
        {{Kind::microphoneNotAuthorized, ""}, "Microphone not authorized."},
        {{Kind::modelNotReady, ""}, "Whisper model is not ready yet. Please wait."},
        {{Kind::modelFailed, "HTTP 404."}, "Failed to load Whisper model: HTTP 404."},
        {{Kind::audioEngineFailed, "Failed to create audio session."},
         "Failed to start audio engine: Failed to create audio session."},
        {{Kind::noEngine, ""}, "Whisper model is not loaded."},
        {{Kind::transcriptionFailed, "Out of memory."}, "Transcription failed: Out of memory."},
    };
    for (const auto& c : cases) EXPECT_EQ(problemText(c.problem), c.text);
}

}  // namespace
}  // namespace plumo::test

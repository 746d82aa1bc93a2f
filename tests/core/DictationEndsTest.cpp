// Every way a dictation can end without text says why in the log, once.
#include "ManagerHarness.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace plumo::test {
namespace {

// 8000 samples of 0.1, long enough to pass the 0.3 s minimum that the first case trips with 100
// samples.
const std::vector<float> halfASecond(8000, 0.1f);

// Keeps only the captured lines that carry the end-without-text marker. Each case expects exactly
// one.
std::vector<std::string> endsWithoutText(const LogCapture& log) {
    std::vector<std::string> found;
    for (const auto& line : log.lines())
        if (line.find("A dictation ended without text: ") != std::string::npos)
            found.push_back(line);
    return found;
}

TEST(DictationEnds, EveryEndWithoutTextIsLoggedWithItsReason) {
    struct Case {
        const char* name;
        // Each case drives the harness and engine its own way. The reason is a substring that the
        // single logged line must contain.
        std::function<void(ManagerHarness&, FakeSpeechEngine&)> dictation;
        const char* reason;
    };
    const Case cases[] = {
        {"a key released too soon",
         [](ManagerHarness& h, FakeSpeechEngine&) { h.dictate(std::vector<float>(100, 0.1f)); },
         "shorter than 0.3 s (100 samples)"},
        {"no words in the recording",
         [](ManagerHarness& h, FakeSpeechEngine& engine) {
             // Text of only blanks counts as no words.
             engine.defaultAnswer = std::vector<SpeechEngineResult>{{"  ", "en"}};
             h.dictate(halfASecond);
         },
         "found no words"},
        {"the engine failed",
         [](ManagerHarness& h, FakeSpeechEngine& engine) {
             // The engine answers with an error, and its message appears in parentheses in the
             // reason.
             engine.defaultAnswer = Error::make("out of memory");
             h.dictate(halfASecond);
         },
         "the transcription failed (out of memory)"},
        {"the microphone refused",
         [](ManagerHarness& h, FakeSpeechEngine&) {
             // Authorization is denied and then rechecked before the dictation starts.
             h.microphone.current = MicrophoneAuthorizationStatus::denied;
             h.manager->checkMicrophoneAuthorization();
             h.dictate(halfASecond);
         },
         "the microphone is not available"},
        {"the recording did not start",
         [](ManagerHarness& h, FakeSpeechEngine&) {
             // The next start of the shared audio engine fails with this error.
             h.audioEngines.shared->startErrors.push_back(Error::make("no such source"));
             h.dictate(halfASecond);
         },
         "the recording did not start (no such source)"},
        {"a chord discarded it",
         [](ManagerHarness& h, FakeSpeechEngine&) {
             h.manager->startRecording();
             h.capture(halfASecond);
             // The recording already holds captured samples when it is discarded.
             h.manager->discardRecording();
             h.drain();
         },
         "discarded"},
        {"Plumo quit during it",
         [](ManagerHarness& h, FakeSpeechEngine&) {
             h.manager->startRecording();
             h.capture(halfASecond);
             // Quitting comes while the recording is still running, before any stop.
             h.manager->prepareForQuit();
             h.drain();
         },
         "quit during the recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh harness and a log capture made after startReady, so no case sees
        // another's lines.
        ManagerHarness h;
        FakeSpeechEngine& engine = h.startReady();
        LogCapture log;
        c.dictation(h, engine);
        // No ending without text may put anything on the clipboard.
        EXPECT_FALSE(h.clipboard.contents.has_value());
        const auto lines = endsWithoutText(log);
        // On a wrong count, the first captured line, or "nothing logged", is printed to help
        // diagnose it.
        ASSERT_EQ(lines.size(), 1u) << (log.lines().empty() ? "nothing logged" : log.lines().front());
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    }

    // A dictation with text logs no such line.
    ManagerHarness h;
    h.startReady();
    LogCapture log;
    h.dictate(halfASecond);
    // The engine's default answer yields "hello world", which reaches the clipboard.
    EXPECT_EQ(h.clipboard.contents, "hello world");
    EXPECT_TRUE(endsWithoutText(log).empty());
}

}  // namespace
}  // namespace plumo::test

/*
 * Tests for a recording's path through the transcription manager: the start and its refusals,
 * audio capture, the hand-over of samples to the speech engine, and how the outcome is published,
 * copied and pasted. Each test builds a ManagerHarness, makes its engine ready and then drives the
 * manager directly or through dictate and capture. The harness's scheduler runs delayed work only
 * when the test advances or drains it, so every timing check is deterministic. Results are read
 * from the manager's published values and from the fakes' logs: overlay calls, engine calls,
 * clipboard, paste keystrokes and audio hardware writes.
 */
#include "ManagerHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

namespace plumo::test {
namespace {

using Strings = std::vector<std::string>;
using ModelState = TranscriptionManager::ModelState;

// A recording of `n` samples whose loudest sample is `peak`.
std::vector<float> recording(std::size_t n, float peak = 0.3f) {
    // A sine at 0.05 radians per sample rarely lands exactly on its crest, so the loudest value is
    // set by hand below; the n > 0 guard keeps an empty recording from indexing an empty vector.
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = peak * std::sin(static_cast<float>(i) * 0.05f);
    // The forced sample is negative, so the peak these tests rely on is the loudest magnitude, not
    // the largest positive value.
    if (n > 0)
        samples[n / 2] = -peak;
    return samples;
}

// The default output: device 3, not muted.
void addSpeakers(ManagerHarness& h) {
    FakeAudioHardware::Device speakers;
    speakers.hasInput = false;
    // An output-only device; the muting tests read and write its muted flag through devices[3].
    h.audioHardware.devices[3] = speakers;
    h.audioHardware.defaultOutput = {0, 3};
}

// --- The hand-over and the engine call ------------------------------------------

TEST(Recording, FewerThan4800SamplesAreDroppedAndExactly4800Transcribed) {
    struct Case {
        std::size_t samples;
        bool transcribed;
    };
    // The two cases sit on either side of the cut-off: 4799 samples make no engine call and 4800
    // make exactly one.
    for (Case c : {Case{4799, false}, Case{4800, true}}) {
        SCOPED_TRACE(c.samples);
        ManagerHarness h;
        auto& engine = h.startReady();
        auto& manager = *h.manager;
        manager.transcribedText.set("before");
        manager.liveText.set("before");

        h.dictate(recording(c.samples));

        ASSERT_EQ(engine.calls.size(), c.transcribed ? 1u : 0u);
        // A dropped recording still shows "transcribing" before "hide", leaves the problem line
        // empty and keeps the previous transcribed text.
        if (!c.transcribed) {
            EXPECT_EQ(h.overlay.calls, (Strings{"recording", "transcribing", "hide"}));
            EXPECT_EQ(manager.problem(), std::nullopt);
            EXPECT_EQ(manager.transcribedText(), "before");
            EXPECT_EQ(manager.liveText(), "");  // cleared by the start, not by the drop
        }
    }
}

TEST(Recording, EngineGetsTheNormalisedSamplesBetweenHalfSecondsOfSilence) {
    ManagerHarness h;
    auto& engine = h.startReady();
    const auto samples = recording(6000, 0.3f);

    h.dictate(samples);

    ASSERT_EQ(engine.calls.size(), 1u);
    const auto& padded = engine.calls[0].samples;
    ASSERT_EQ(padded.size(), samples.size() + 16000);
    // One pass checks the 8000 leading zeros and the 8000 trailing zeros, which together make up
    // the 16000 extra samples counted above.
    for (std::size_t i = 0; i < 8000; ++i) {
        ASSERT_EQ(padded[i], 0.0f) << i;
        ASSERT_EQ(padded[padded.size() - 1 - i], 0.0f) << i;
    }
    // With a peak of 0.3, each sample reaches the engine doubled, so the loudest one becomes 0.6.
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(padded[8000 + i], samples[i] * 2.0f) << i;
}

TEST(Recording, OnlySamplesOfTheRecordingReachTheEngine) {
    ManagerHarness h;
    auto& engine = h.startReady();
    auto& manager = *h.manager;
    auto& converted = h.audioConverters.counts.frames;
    // The converter count stays at zero, so samples captured outside a recording are dropped
    // before any conversion work is done.
    h.capture(recording(2000));  // no recording: the tap drops them
    EXPECT_EQ(converted.load(), 0u);

    // A buffer the capture thread is still converting when the recording stops is
    // appended after the take: the next start clears it.
    manager.startRecording();
    // The two promises force a fixed interleaving: the capture thread is caught in mid-conversion,
    // the stop runs, and only then may the conversion finish.
    std::promise<void> converting, stopped;
    // The once_flag lives in a shared_ptr so the hook stays copyable; only the first conversion
    // blocks, and later conversions pass straight through.
    h.audioConverters.counts.whileConverting = [&, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] {
            converting.set_value();
            stopped.get_future().wait();
        });
    };
    std::thread late([&] { h.capture(recording(3000)); });
    converting.get_future().wait();
    manager.stopRecording();
    stopped.set_value();
    late.join();
    h.drain();
    // All 3000 late samples were converted, but none reached the engine, because the take was made
    // at the stop, before they were appended.
    EXPECT_EQ(converted.load(), 3000u);
    EXPECT_TRUE(engine.calls.empty()) << "the stopped recording had none of them";

    // The next recording's engine call has exactly 5000 + 16000 samples, which shows its start
    // cleared the 3000 late ones.
    h.dictate(recording(5000));
    h.capture(recording(1000));  // after the stop

    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].samples.size(), 5000u + 16000u);
    // 3000 + 5000 = 8000: the 1000 samples captured after the stop were never converted.
    EXPECT_EQ(converted.load(), 8000u) << "nothing taken in after the stop";
}

TEST(Recording, StartingWhileRecordingTranscribesTheRunningRecordingAndStartsAnew) {
    ManagerHarness h;
    auto& engine = h.startReady();
    auto& manager = *h.manager;

    manager.startRecording();
    h.capture(recording(5000));
    // A second start hands over the running 5000-sample recording and starts a fresh one, so the
    // overlay goes from recording to transcribing and back to recording.
    manager.startRecording();
    h.capture(recording(7000));
    h.drain();

    EXPECT_TRUE(manager.isRecording());
    EXPECT_TRUE(manager.shouldCapture());
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].samples.size(), 5000u + 16000u);
    EXPECT_EQ(h.overlay.calls, (Strings{"recording", "transcribing", "recording"}));

    // The new recording holds only what came after its start.
    manager.stopRecording();
    h.drain();
    ASSERT_EQ(engine.calls.size(), 2u);
    EXPECT_EQ(engine.calls[1].samples.size(), 7000u + 16000u);
}

TEST(Recording, StopPublishesTheIdleStateBeforeTheHandOver) {
    ManagerHarness h;
    h.startReady();
    auto& manager = *h.manager;
    manager.startRecording();
    EXPECT_TRUE(manager.isRecording());
    EXPECT_TRUE(manager.shouldCapture());
    EXPECT_TRUE(manager.audioEngineStarted());

    // The flags and the overlay already show the stop before any drain, so the idle state is
    // published synchronously and only the hand-over waits for the scheduler.
    manager.stopRecording();
    EXPECT_FALSE(manager.isRecording());
    EXPECT_FALSE(manager.shouldCapture());
    EXPECT_FALSE(manager.audioEngineStarted());
    EXPECT_EQ(h.overlay.calls, (Strings{"recording", "transcribing"}));

    // A stop while idle adds no overlay call.
    manager.stopRecording();  // not recording: nothing
    EXPECT_EQ(h.overlay.calls.size(), 2u);
    h.drain();
}

// --- Publishing the outcome -----------------------------------------------------

TEST(Recording, ResultTextsAreJoinedWithOneBlankAndTrimmedOnlyAtTheEnds) {
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    };
    const Case cases[] = {
        {{" Hello", " world"}, "Hello  world"},
        {{"\n  one  two \t", "three\n"}, "one  two \t three"},
        {{"\u00A0wide\u3000space\u3000"}, "wide\u3000space"},
        {{"solo"}, "solo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ManagerHarness h;
        auto& engine = h.startReady();
        std::vector<SpeechEngineResult> results;
        for (const auto& text : c.texts) results.push_back({text, ""});
        engine.answers.push_back(results);

        h.dictate(recording(5000));

        EXPECT_EQ(h.manager->transcribedText(), c.expected);
        EXPECT_EQ(h.manager->liveText(), c.expected);
        EXPECT_EQ(h.manager->problem(), std::nullopt);
    }
}

TEST(Recording, EmptyTextHidesTheOverlayAndDeliversNothing) {
    // The three answers are no results, one whitespace-only result, and two empty results.
    const std::vector<std::vector<SpeechEngineResult>> answers = {{}, {{"  \n", "en"}}, {{"", ""}, {"", ""}}};
    for (const auto& answer : answers) {
        // The answer's size (0, 1 or 2) tells the three cases apart in a failure message.
        SCOPED_TRACE(answer.size());
        ManagerHarness h;
        auto& engine = h.startReady();
        h.manager->transcribedText.set("earlier");
        engine.answers.push_back(answer);

        h.dictate(recording(5000));
        // One second lets any delayed hide or paste run, so the absence of a clipboard write and a
        // paste is final.
        h.scheduler.advance(std::chrono::seconds(1));

        EXPECT_EQ(h.overlay.calls, (Strings{"recording", "transcribing", "hide"}));
        EXPECT_EQ(h.manager->transcribedText(), "earlier");
        EXPECT_EQ(h.manager->liveText(), "");
        EXPECT_FALSE(h.clipboard.contents.has_value());
        EXPECT_EQ(h.pasteKeystroke.count, 0);
    }
}

TEST(Recording, OverlayFadesThreeTenthsOfASecondAfterADeliveredText) {
    ManagerHarness h;
    h.startReady();
    h.dictate(recording(5000));
    // "hello world" is what the fake engine answers when the test has queued no answer.
    EXPECT_EQ(h.manager->transcribedText(), "hello world");
    EXPECT_EQ(h.overlay.calls, (Strings{"recording", "transcribing"}));

    // 299 ms leaves the overlay up and 1 ms more hides it, which pins the delay at exactly 300 ms.
    h.scheduler.advance(Milliseconds(299));
    EXPECT_EQ(h.overlay.calls.size(), 2u);
    h.scheduler.advance(Milliseconds(1));
    EXPECT_EQ(h.overlay.calls, (Strings{"recording", "transcribing", "hide"}));
}

TEST(Recording, ResultsAreHandledInTheOrderTheEngineFinishes) {
    ManagerHarness h;
    auto& engine = h.startReady();
    // Held answers stay in engine.pending until the test resolves them, so completion order can be
    // chosen independently of call order.
    engine.holdAnswers = true;
    h.dictate(recording(5000));
    h.dictate(recording(6000));
    ASSERT_EQ(engine.pending.size(), 2u);

    using Answer = FakeSpeechEngine::Answer;
    engine.pending[1].resolve(Answer(std::vector<SpeechEngineResult>{{"second", "en"}}));
    h.scheduler.runUntilIdle();
    EXPECT_EQ(h.manager->transcribedText(), "second");
    // The earlier recording finishes last and overwrites the text: the published text follows
    // completion order, not recording order.
    engine.pending[0].resolve(Answer(std::vector<SpeechEngineResult>{{"first", "en"}}));
    h.scheduler.runUntilIdle();
    EXPECT_EQ(h.manager->transcribedText(), "first");
}

TEST(Recording, ADeliveredTextIsStoredCopiedAndPasted) {
    ManagerHarness h;
    auto& engine = h.startReady();
    engine.answers.push_back(std::vector<SpeechEngineResult>{{" Testing one two.", "en"}});

    h.dictate(recording(8000));

    EXPECT_EQ(h.manager->transcribedText(), "Testing one two.");
    ASSERT_EQ(h.manager->transcriptionHistory().size(), 1u);
    EXPECT_EQ(h.manager->transcriptionHistory()[0].text, "Testing one two.");
    // The engine reported "en", but the entry stores "en-US", which follows the language setting
    // as the options test below shows for English-only models.
    EXPECT_EQ(h.manager->transcriptionHistory()[0].language, "en-US");
    EXPECT_EQ(h.clipboard.contents, "Testing one two.");
    // The clipboard is written at once; the paste keystroke only comes after the 50 ms advance.
    h.scheduler.advance(Milliseconds(50));
    EXPECT_EQ(h.pasteKeystroke.count, 1);
}

TEST(Recording, OutputIsRestoredOnlyWhenMutingIsStillOnAtTheStop) {
    for (bool onAtStop : {true, false}) {
        SCOPED_TRACE(onAtStop);
        ManagerHarness h;
        addSpeakers(h);
        h.startReady();

        h.manager->startRecording();
        EXPECT_TRUE(h.audioHardware.devices[3].muted.value);
        // Muting is switched in the middle of a recording; the stop restores the output only if
        // the setting is still on, and otherwise leaves the device muted.
        h.settings->muteSystemAudioWhileRecording.set(onAtStop);
        h.manager->stopRecording();
        h.drain();

        EXPECT_EQ(h.audioHardware.devices[3].muted.value, !onAtStop);
    }
}

TEST(Recording, WithMutingOffTheOutputIsNotTouched) {
    ManagerHarness h;
    addSpeakers(h);
    // Set before the start so the setting is already off when the first recording begins; no write
    // of any kind may reach the hardware.
    h.defaults.setBool("muteSystemAudioWhileRecording", false);
    h.startReady();
    h.dictate(recording(5000));
    EXPECT_TRUE(h.audioHardware.writes.empty());
}

// A recording the key's shortcut turned out not to be one (Right Ctrl+C) is dropped
// at once: nothing reaches the engine, the history, the clipboard or the error line;
// the output comes back and the overlay goes; the next recording starts clean.
TEST(Recording, ADiscardedRecordingLeavesNoTrace) {
    ManagerHarness h;
    addSpeakers(h);
    auto& engine = h.startReady();
    auto& manager = *h.manager;
    manager.transcribedText.set("before");

    manager.startRecording();
    ASSERT_TRUE(h.audioHardware.devices[3].muted.value);
    // 48000 samples give the discard a non-empty buffer to throw away.
    h.capture(recording(48000));  // three seconds held before the chord
    manager.discardRecording();

    EXPECT_FALSE(manager.isRecording());
    EXPECT_FALSE(manager.shouldCapture());
    EXPECT_FALSE(manager.audioEngineStarted());
    EXPECT_FALSE(h.audioHardware.devices[3].muted.value);
    // Discarding skips "transcribing" and goes straight to "hide", and the output device's muted
    // flag is already back to false.
    EXPECT_EQ(h.overlay.calls, (Strings{"recording", "hide"}));
    h.drain();
    // The drain and the one-second advance give any hand-over, fade or paste the chance to run, so
    // the empty engine calls, history and clipboard log are final.
    h.scheduler.advance(Milliseconds(1000));
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_FALSE(manager.isTranscribing());
    EXPECT_TRUE(manager.transcriptionHistory().empty());
    EXPECT_EQ(manager.transcribedText(), "before");
    EXPECT_EQ(manager.problem(), std::nullopt);
    EXPECT_TRUE(h.clipboard.log.empty());
    EXPECT_EQ(h.pasteKeystroke.count, 0);

    // Nothing running: nothing to discard.
    manager.discardRecording();
    // The overlay log is still two calls long, so the second discard did nothing.
    EXPECT_EQ(h.overlay.calls.size(), 2u);

    // The next recording holds only its own samples.
    h.dictate(recording(5000));
    ASSERT_EQ(engine.calls.size(), 1u);
    // The 48000 discarded samples are not included: the next take holds only its own 5000 plus
    // padding.
    EXPECT_EQ(engine.calls[0].samples.size(), 5000u + 16000u);
}

// --- Refusals and failures --------------------------------------------------------

TEST(Recording, RefusedStartsPublishTheirSentenceAndStartNothing) {
    struct Case {
        const char* name;
        bool authorized;
        ModelState state;
        Problem problem;
    };
    // Each case breaks exactly one precondition of an otherwise ready harness.
    const Case cases[] = {
        {"not authorised", false, ModelState::ready(), {Problem::Kind::microphoneNotAuthorized, ""}},
        {"model loading", true, ModelState::loading(), {Problem::Kind::modelNotReady, ""}},
        {"model downloading", true, ModelState::downloading(), {Problem::Kind::modelNotReady, ""}},
        // A failed load will not become ready by waiting: its failure stays in view.
        {"model failed",
         true,
         ModelState::failed("The model hub has no file config.json (HTTP 404)."),
         {Problem::Kind::modelFailed, "The model hub has no file config.json (HTTP 404)."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness h;
        h.startReady();
        auto& manager = *h.manager;
        // Asked again at the start: the answer stays the same.
        h.microphone.current =
            c.authorized ? MicrophoneAuthorizationStatus::authorized : MicrophoneAuthorizationStatus::denied;
        manager.isAuthorized.set(c.authorized);
        manager.modelState.set(c.state);
        // The live text must survive a refused start, unlike a real start, which clears it.
        manager.liveText.set("kept");

        manager.startRecording();

        EXPECT_EQ(manager.problem(), c.problem);
        EXPECT_FALSE(manager.isRecording());
        EXPECT_FALSE(manager.shouldCapture());
        EXPECT_FALSE(manager.audioEngineStarted());
        EXPECT_EQ(manager.liveText(), "kept");
        // A refused start shows no overlay at all, so the overlay log stays empty.
        EXPECT_TRUE(h.overlay.calls.empty());
    }
}

TEST(Recording, AnAudioEngineThatFailsToStartRefusesTheStart) {
    struct Case {
        const char* name;
        bool converterFails;
        std::string detail;
    };
    // When the converter fails, the problem names the converter's failure, not the queued engine
    // start error.
    const Case cases[] = {
        {"the engine refuses", false, "Device or resource busy."},
        {"no input tap", true, "Failed to create audio session."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness h;
        addSpeakers(h);
        h.audioConverters.fail = c.converterFails;
        h.startReady();
        // The queued error is consumed by the next audio engine start.
        h.audioEngines.shared->startErrors.push_back(Error::make("Device or resource busy."));

        h.manager->startRecording();

        EXPECT_EQ(h.manager->problem(), (Problem{Problem::Kind::audioEngineFailed, c.detail}));
        EXPECT_FALSE(h.manager->isRecording());
        EXPECT_FALSE(h.manager->audioEngineStarted());
        // Muting happens only after the engine starts, so a failed start leaves the output
        // unmuted.
        EXPECT_TRUE(h.audioHardware.writes.empty());  // no muting
        EXPECT_TRUE(h.overlay.calls.empty());
    }
}

TEST(Recording, ARecordingStoppedByAFailingRestartIsStillTranscribed) {
    ManagerHarness h;
    auto& engine = h.startReady();
    h.manager->startRecording();
    h.capture(recording(5000));
    h.audioEngines.shared->startErrors.push_back(Error::make("Device or resource busy."));

    // The restart stops and hands over the first recording before its own engine start fails, so
    // its 5000 samples are still transcribed while the problem shows the failure.
    h.manager->startRecording();
    h.drain();

    EXPECT_FALSE(h.manager->isRecording());
    EXPECT_EQ(h.manager->problem(), (Problem{Problem::Kind::audioEngineFailed, "Device or resource busy."}));
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(h.manager->transcribedText(), "hello world");
}

TEST(Recording, AStartRefusedWhileTheModelLoadsSucceedsOnceItIsReady) {
    ManagerHarness h;
    h.startReady();
    auto& manager = *h.manager;
    manager.modelState.set(ModelState::loading());
    manager.startRecording();
    EXPECT_EQ(manager.problem(), (Problem{Problem::Kind::modelNotReady, ""}));

    manager.modelState.set(ModelState::ready());
    manager.startRecording();
    EXPECT_TRUE(manager.isRecording());
    // The successful start also clears the earlier modelNotReady problem.
    EXPECT_EQ(manager.problem(), std::nullopt);  // a successful start clears the line
    manager.stopRecording();
    h.drain();
}

// The popup shows "not ready" when a start is refused during the first load; the
// line must not outlive the reason. Other errors stay until the next start.
TEST(Recording, ANotReadyRefusalIsClearedOnceTheModelIsReadyAndOtherErrorsStay) {
    for (bool otherError : {false, true}) {
        SCOPED_TRACE(otherError ? "another error" : "not ready");
        ManagerHarness h;
        h.makeShippedModel();
        // Held creations keep the shipped model loading until releaseAll, so the start below is
        // refused with modelNotReady.
        h.speechEngines.holdCreations = true;
        auto& manager = h.start();
        h.scheduler.runUntilIdle();
        manager.isAuthorized.set(true);
        manager.startRecording();
        EXPECT_EQ(manager.problem(), (Problem{Problem::Kind::modelNotReady, ""}));
        const Problem busy{Problem::Kind::audioEngineFailed, "busy"};
        if (otherError)
            manager.problem.set(busy);

        h.speechEngines.releaseAll();
        h.scheduler.runUntilIdle();
        ASSERT_EQ(manager.modelState(), ModelState::ready());
        // Reaching ready clears only a modelNotReady problem; an audioEngineFailed problem set in
        // the meantime stays.
        EXPECT_EQ(manager.problem(), otherError ? std::optional(busy) : std::nullopt);
    }
}

// The Transcribe tab shows work in progress from the end of a recording until its
// outcome, whatever it is; overlapping transcriptions keep it until the last one.
TEST(Recording, IsTranscribingFromTheStopUntilEveryOutcomeHasArrived) {
    {
        SCOPED_TRACE("two overlapping texts");
        ManagerHarness h;
        auto& engine = h.startReady();
        engine.holdAnswers = true;
        EXPECT_FALSE(h.manager->isTranscribing());
        h.dictate(recording(5000));
        EXPECT_TRUE(h.manager->isTranscribing());
        h.dictate(recording(6000));
        ASSERT_EQ(engine.pending.size(), 2u);
        using Answer = FakeSpeechEngine::Answer;
        engine.pending[1].resolve(Answer(std::vector<SpeechEngineResult>{{"second", "en"}}));
        h.scheduler.runUntilIdle();
        // The flag stays on after the second answer because the first is still pending; it drops
        // only when the last outcome arrives.
        EXPECT_TRUE(h.manager->isTranscribing());
        engine.pending[0].resolve(Answer(std::vector<SpeechEngineResult>{{"first", "en"}}));
        h.scheduler.runUntilIdle();
        EXPECT_FALSE(h.manager->isTranscribing());
    }
    {
        SCOPED_TRACE("too short to transcribe");
        ManagerHarness h;
        h.startReady();
        // 100 samples are below the 4800 cut-off, so the drop clears the flag at once.
        h.dictate(recording(100));
        EXPECT_FALSE(h.manager->isTranscribing());
    }
    {
        SCOPED_TRACE("a failure");
        ManagerHarness h;
        auto& engine = h.startReady();
        engine.answers.push_back(Error::make("The model ran out of memory."));
        h.dictate(recording(5000));
        // A failed engine call also clears the flag and publishes transcriptionFailed with the
        // engine's sentence.
        EXPECT_FALSE(h.manager->isTranscribing());
        EXPECT_EQ(h.manager->problem(),
                  (Problem{Problem::Kind::transcriptionFailed, "The model ran out of memory."}));
    }
}

TEST(Recording, TranscriptionFailuresPublishTheirSentenceAndHideTheOverlay) {
    struct Case {
        const char* name;
        bool dropEngine;
        Problem problem;
    };
    const Case cases[] = {
        {"engine error", false, {Problem::Kind::transcriptionFailed, "The model ran out of memory."}},
        {"engine dropped by a model switch", true, {Problem::Kind::noEngine, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness h;
        auto& engine = h.startReady();
        engine.answers.push_back(Error::make("The model ran out of memory."));
        h.manager->transcribedText.set("earlier");

        h.manager->startRecording();
        h.capture(recording(5000));
        h.manager->stopRecording();
        // The model switch with held creations drops the current engine and leaves no new one in
        // its place, so the queued hand-over finds no engine and publishes noEngine instead of the
        // memory error.
        if (c.dropEngine) {
            h.speechEngines.holdCreations = true;
            h.manager->switchModel("openai_whisper-base");
        }
        h.drain();

        EXPECT_EQ(h.manager->problem(), c.problem);
        EXPECT_EQ(h.overlay.calls, (Strings{"recording", "transcribing", "hide"}));
        EXPECT_EQ(h.manager->transcribedText(), "earlier");
        EXPECT_FALSE(h.manager->isRecording());
        // Releasing the held creation lets the pending model load finish before the harness is
        // destroyed.
        h.speechEngines.releaseAll();
    }
}

TEST(Recording, AManagerGoneDuringTheEngineCallIgnoresTheOutcome) {
    auto h = std::make_unique<ManagerHarness>();
    auto& engine = h->startReady();
    engine.holdAnswers = true;
    h->dictate(recording(5000));
    ASSERT_EQ(engine.pending.size(), 1u);
    auto resolver = engine.pending[0];
    auto overlayCalls = h->overlay.calls.size();

    // The held answer is resolved only after the manager is gone; the overlay log must not grow,
    // even after a one-second advance.
    h->manager.reset();
    resolver.resolve(FakeSpeechEngine::Answer(std::vector<SpeechEngineResult>{{"late", "en"}}));
    h->scheduler.runUntilIdle();
    h->scheduler.advance(std::chrono::seconds(1));
    EXPECT_EQ(h->overlay.calls.size(), overlayCalls);
}

TEST(Recording, AManagerGoneBeforeTheHandOverStartsNoTask) {
    ManagerHarness h;
    auto& engine = h.startReady();
    h.manager->startRecording();
    h.capture(recording(5000));
    h.manager->stopRecording();
    // The manager is destroyed between the stop and the queued hand-over, so the engine is never
    // called.
    h.manager.reset();  // the audio queue still runs the take, then goes
    h.scheduler.runUntilIdle();
    EXPECT_TRUE(engine.calls.empty());
}

// --- Decoding options and the entry's language ----------------------------------

// The fixed options, as an English-only model gets them.
SpeechDecodingOptions englishOnlyOptions() {
    // The baseline for every case below, which then overrides five fields: language, prefill
    // prompt, blank suppression, fallback count and language detection.
    SpeechDecodingOptions o;
    o.task = SpeechDecodingOptions::Task::transcribe;
    o.language = std::nullopt;
    o.verbose = false;
    o.temperature = 0.0;
    o.temperatureIncrementOnFallback = 0.2;
    o.temperatureFallbackCount = 5;
    o.sampleLength = 224;
    o.topK = 5;
    o.usePrefillPrompt = false;
    o.usePrefillCache = true;
    o.detectLanguage = false;
    o.skipSpecialTokens = true;
    o.withoutTimestamps = true;
    o.wordTimestamps = false;
    o.maxInitialTimestamp = std::nullopt;
    o.maxWindowSeek = std::nullopt;
    o.clipTimestamps = {};
    o.windowClipTime = 1.0;
    o.promptTokens = std::nullopt;
    o.prefixTokens = std::nullopt;
    o.suppressBlank = false;
    o.suppressTokens = std::nullopt;
    o.compressionRatioThreshold = 2.4;
    o.logProbThreshold = -1.0;
    o.firstTokenLogProbThreshold = -0.8;
    o.noSpeechThreshold = 0.6;
    o.concurrentWorkerCount = std::nullopt;
    o.chunkingStrategy = SpeechDecodingOptions::ChunkingStrategy::voiceActivity;
    return o;
}

TEST(Recording, EngineGetsTheOptionsOfTheModelAndTheLanguageSetting) {
    const std::vector<SpeechEngineResult> detected = {{"a", ""}, {"b", "fr"}, {"c", "de"}};
    const std::vector<SpeechEngineResult> undetected = {{"a", ""}, {"b", ""}};
    struct Case {
        std::string model;
        std::string setting;
        std::vector<SpeechEngineResult> results;
        std::optional<std::string> language;
        bool multilingual;  // prefill prompt, suppress blank, two fallbacks
        bool detect;
        std::string entryLanguage;
    };
    const Case cases[] = {
        {"openai_whisper-tiny.en", "auto", detected, std::nullopt, false, false, "en"},
        {"openai_whisper-tiny.en", "en-US", detected, std::nullopt, false, false, "en-US"},
        {"openai_whisper-small.en", "pt-BR", detected, std::nullopt, false, false, "pt-BR"},
        {"openai_whisper-base", "auto", detected, std::nullopt, true, true, "fr"},
        {"openai_whisper-base", "auto", undetected, std::nullopt, true, true, "auto"},
        {"openai_whisper-base", "pt-BR", detected, "pt", true, false, "pt-BR"},
        {"openai_whisper-base", "AUTO", detected, "auto", true, false, "AUTO"},
        {"openai_whisper-base", "", detected, std::nullopt, true, false, ""},
        {"openai_whisper-base.EN", "auto", detected, std::nullopt, true, true, "fr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " / " + c.setting);
        ManagerHarness h;
        auto& engine = h.startReady();
        h.manager->currentModelName.set(c.model);
        h.settings->sourceLanguage.set(c.setting);
        engine.answers.push_back(c.results);

        h.dictate(recording(5000));

        ASSERT_EQ(engine.calls.size(), 1u);
        SpeechDecodingOptions expected = englishOnlyOptions();
        expected.language = c.language;
        expected.usePrefillPrompt = c.multilingual;
        expected.suppressBlank = c.multilingual;
        expected.temperatureFallbackCount = c.multilingual ? 2 : 5;
        expected.detectLanguage = c.detect;
        EXPECT_EQ(engine.calls[0].options, expected);
        ASSERT_EQ(h.manager->transcriptionHistory().size(), 1u);
        EXPECT_EQ(h.manager->transcriptionHistory()[0].language, c.entryLanguage);
    }
}

}  // namespace
}  // namespace plumo::test

// The road of one dictation: start, stop, the hand-over of the samples, the
// engine call and the publishing of its outcome.

#include "core/DecodingSetup.h"
#include "core/RecordingOverlay.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "platform/Log.h"
#include "platform/Scheduler.h"

#include <string>
#include <string_view>

namespace plumo {
namespace {

// The overlay stays up this long after the text is delivered, so that its end is seen.
constexpr Milliseconds overlayFadeDelay{300};

// Every way a dictation can end without a text says why in the log (never the
// text itself: there is none, and dictated words stay out of the log).
void endedWithoutText(std::string_view why) {
    systemLog("[Plumo] A dictation ended without text: " + std::string(why));
}

}  // namespace

void TranscriptionManager::startRecording() {
    assertMainThread(deps_.scheduler);
    if (!isAuthorized()) {
        // Looked at again: the sound server may have come since (or come back).
        if (!recheckMicrophone()) {
            // Why, when the check could say (no sound server running), else the plain refusal.
            if (!isProblemOf(problem(), {Problem::Kind::microphoneUnavailable}))
                problem.set(Problem{Problem::Kind::microphoneNotAuthorized, {}});
            const std::string& reason = problem() ? problem()->detail : std::string();
            endedWithoutText("the microphone is not available" + (reason.empty() ? "" : " (" + reason + ")"));
            return;
        }
    }
    if (modelState() != ModelState::ready() || !speechEngine()) {
        // A failed load is nothing to wait for: its failure stays on the error line.
        if (modelState().kind == ModelState::Kind::failed)
            problem.set(Problem{Problem::Kind::modelFailed, modelState().message});
        else
            problem.set(Problem{Problem::Kind::modelNotReady, {}});
        endedWithoutText(modelState().kind == ModelState::Kind::failed
                             ? "the speech model is not ready (it failed to load: " + modelState().message +
                                   ")"
                             : std::string("the speech model is not ready (it is still on its way)"));
        return;
    }
    // The running recording is handed over for transcription exactly as on key-up.
    if (isRecording())
        stopRecording();

    if (Result<void> started = capture_.startIfStopped(); !started) {
        problem.set(Problem{Problem::Kind::audioEngineFailed, started.error().description});
        endedWithoutText("the recording did not start (" + started.error().description + ")");
        return;
    }
    if (settings_.muteSystemAudioWhileRecording())
        systemAudio_.muteSystemAudio();
    liveText.set({});
    problem.set(std::nullopt);
    capture_.begin();
    isRecording.set(true);
    overlay_.showRecording();
}

void TranscriptionManager::stopRecording() {
    assertMainThread(deps_.scheduler);
    if (!isRecording())
        return;
    endRecording();
    overlay_.showTranscribing();
    ++transcriptionsInFlight_;
    isTranscribing.set(true);
    transcribeCapturedAudio();
}

void TranscriptionManager::discardRecording() {
    assertMainThread(deps_.scheduler);
    if (!isRecording())
        return;
    endRecording();
    capture_.discard();
    overlay_.hide();
    endedWithoutText("the recording was discarded, as another key was pressed with the push-to-talk key");
}

void TranscriptionManager::endRecording() {
    isRecording.set(false);
    capture_.end();  // the tap and the converter stay installed for the next start
    // Read again now: switching the setting off mid-recording leaves the output muted.
    if (settings_.muteSystemAudioWhileRecording())
        systemAudio_.restoreSystemAudio();
}

void TranscriptionManager::finishedTranscribing() {
    // A transcription started directly (not by the end of a recording) was not counted.
    if (transcriptionsInFlight_ > 0)
        --transcriptionsInFlight_;
    isTranscribing.set(transcriptionsInFlight_ > 0);
}

void TranscriptionManager::prepareForQuit() {
    assertMainThread(deps_.scheduler);
    if (isRecording()) {
        isRecording.set(false);
        capture_.end();
        endedWithoutText("Plumo quit during the recording");
    }
    // Also an output left muted by a recording whose stop found the setting off.
    if (systemAudio_.defaultOutputDevice() != 0)
        systemAudio_.restoreSystemAudio();
}

void TranscriptionManager::transcribeCapturedAudio() {
    // The hand-over runs on the audio queue and holds no manager; the main-thread
    // work it posts watches the manager's lifetime and holds the samples.
    capture_.take([manager = lifetime_.watch(), &scheduler = deps_.scheduler](std::vector<float> taken) {
        scheduler.post([manager, taken = std::move(taken)]() mutable {
            TranscriptionManager* self = manager.get();
            if (!self) {
                endedWithoutText("the transcription manager was gone before the recording was handed over");
                return;
            }
            if (taken.size() >= minimumTranscriptionSamples) {
                self->transcribe(std::move(taken));
            } else {
                self->finishedTranscribing();
                self->overlay_.hide();
                endedWithoutText("the recording was shorter than 0.3 s (" + std::to_string(taken.size()) +
                                 " samples)");
            }
        });
    });
}

Task TranscriptionManager::transcribe(std::vector<float> samples) {
    // Held for the call, so that a model switch meanwhile does not pull the engine away.
    std::shared_ptr<SpeechEngine> engine = speechEngine();
    if (!engine) {
        finishedTranscribing();
        problem.set(Problem{Problem::Kind::noEngine, {}});
        overlay_.hide();
        endedWithoutText("the speech model is not loaded");
        co_return;
    }

    const DecodingSetup setup(currentModelName(), settings_.sourceLanguage());
    const auto watch = lifetime_.watch();
    // The engine works on its own thread; we continue on the main thread.
    Result<std::vector<SpeechEngineResult>> outcome =
        co_await engine->transcribeAudio(DecodingSetup::preparedSamples(std::move(samples)), setup.options());
    engine.reset();
    if (!watch.get()) {
        endedWithoutText("the transcription manager was gone when the transcription ended");
        co_return;
    }
    finishedTranscribing();

    if (!outcome) {
        reportTranscriptionFailure(outcome.error());
        co_return;
    }
    const std::vector<SpeechEngineResult>& results = outcome.value();
    // The entry's language reads the setting as it stands now.
    handleTranscriptionResult(DecodingSetup::joinedText(results),
                              setup.entryLanguage(settings_.sourceLanguage(), results));
}

void TranscriptionManager::handleTranscriptionResult(const std::string& text, const std::string& language) {
    if (text.empty()) {
        overlay_.hide();
        endedWithoutText("the speech engine found no words in the recording");
        return;
    }
    transcribedText.set(text);
    liveText.set(text);
    // The text reaches the clipboard and its paste is scheduled before the history
    // is stored, so that the user never waits for the disk.
    copyToClipboardAndPaste(text);
    addToHistory(text, language);
    deps_.scheduler.postAfter(overlayFadeDelay, [watch = lifetime_.watch()] {
        if (TranscriptionManager* self = watch.get())
            self->overlay_.hide();
    });
}

void TranscriptionManager::reportTranscriptionFailure(const Error& error) {
    problem.set(Problem{Problem::Kind::transcriptionFailed, error.description});
    overlay_.hide();
    endedWithoutText("the transcription failed (" + error.description + ")");
}

}  // namespace plumo

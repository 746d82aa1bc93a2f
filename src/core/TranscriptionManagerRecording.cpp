// The road of one dictation: start, stop, the hand-over of the samples, the
// engine call and the publishing of its outcome.

#include "core/DecodingSetup.h"
#include "core/RecordingOverlay.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "platform/Scheduler.h"

namespace plumo {
namespace {

// The overlay stays up this long after the text is delivered, so that its end is seen.
constexpr Milliseconds overlayFadeDelay{300};

}  // namespace

void TranscriptionManager::startRecording() {
    assertMainThread(deps_.scheduler);
    if (!isAuthorized()) {
        // Looked at again: the sound server may have come since (or come back).
        if (!recheckMicrophone()) {
            // Why, when the check could say (no sound server running), else the plain refusal.
            if (!isProblemOf(problem(), {Problem::Kind::microphoneUnavailable}))
                problem.set(Problem{Problem::Kind::microphoneNotAuthorized, {}});
            recordingRefused.send(*problem());
            return;
        }
    }
    if (modelState() != ModelState::ready() || !speechEngine()) {
        // A failed load is nothing to wait for: its failure stays on the error line.
        if (modelState().kind == ModelState::Kind::failed)
            problem.set(Problem{Problem::Kind::modelFailed, modelState().message});
        else
            problem.set(Problem{Problem::Kind::modelNotReady, {}});
        recordingRefused.send(*problem());
        return;
    }
    // The running recording is handed over for transcription exactly as on key-up.
    if (isRecording())
        stopRecording();

    if (Result<void> started = capture_.startIfStopped(); !started) {
        problem.set(Problem{Problem::Kind::audioEngineFailed, started.error().description});
        recordingRefused.send(*problem());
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
            if (!self)
                return;
            if (taken.size() >= minimumTranscriptionSamples) {
                self->transcribe(std::move(taken));
            } else {
                self->finishedTranscribing();
                self->overlay_.hide();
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
        co_return;
    }

    const DecodingSetup setup(currentModelName(), settings_.sourceLanguage());
    const auto watch = lifetime_.watch();
    // The engine works on its own thread; we continue on the main thread.
    Result<std::vector<SpeechEngineResult>> outcome =
        co_await engine->transcribeAudio(DecodingSetup::preparedSamples(std::move(samples)), setup.options());
    engine.reset();
    if (!watch.get())
        co_return;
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
        return;
    }
    transcribedText.set(text);
    liveText.set(text);
    addToHistory(text, language);
    copyToClipboardAndPaste(text);
    deps_.scheduler.postAfter(overlayFadeDelay, [watch = lifetime_.watch()] {
        if (TranscriptionManager* self = watch.get())
            self->overlay_.hide();
    });
}

void TranscriptionManager::reportTranscriptionFailure(const Error& error) {
    problem.set(Problem{Problem::Kind::transcriptionFailed, error.description});
    overlay_.hide();
}

}  // namespace plumo

// The road of one dictation: start, stop, the hand-over of the samples, the
// engine call and the publishing of its outcome.

#include "core/RecordingOverlay.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "platform/Scheduler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

namespace plumo {
namespace {

constexpr float normalizationTargetPeak = 0.6f;
constexpr float normalizationFloor = 0.001f;
constexpr std::size_t silenceMarginSamples = 8000;  // 0.5 s at 16 kHz, before and after
// The overlay stays up this long after the text is delivered, so that its end is seen.
constexpr Milliseconds overlayFadeDelay{300};

// Whitespace and line breaks as Unicode counts them, in UTF-8.
constexpr std::string_view unicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// The length of the whitespace character at the front (or, with `atEnd`, the back) of `text`; 0 for none.
std::size_t whitespaceLength(std::string_view text, bool atEnd) {
    if (text.empty())
        return 0;
    char edge = atEnd ? text.back() : text.front();
    if (edge == ' ' || (edge >= '\t' && edge <= '\r'))
        return 1;
    for (std::string_view space : unicodeSpaces) {
        if (atEnd ? text.ends_with(space) : text.starts_with(space))
            return space.size();
    }
    return 0;
}

std::string trimmedWhitespaceAndNewlines(std::string_view text) {
    while (std::size_t n = whitespaceLength(text, false)) text.remove_prefix(n);
    while (std::size_t n = whitespaceLength(text, true)) text.remove_suffix(n);
    return std::string(text);
}

// The texts of the results in order, one blank between them; blanks inside stay.
std::string joinedText(const std::vector<SpeechEngineResult>& results) {
    std::string joined;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i > 0)
            joined += ' ';
        joined += results[i].text;
    }
    return trimmedWhitespaceAndNewlines(joined);
}

bool isEnglishOnlyModel(std::string_view identifier) {
    return identifier.ends_with(".en");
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
            return;
        }
    }
    if (modelState() != ModelState::ready() || !speechEngine()) {
        // A failed load is nothing to wait for: its failure stays on the error line.
        if (modelState().kind == ModelState::Kind::failed)
            problem.set(Problem{Problem::Kind::modelFailed, modelState().message});
        else
            problem.set(Problem{Problem::Kind::modelNotReady, {}});
        return;
    }
    // The running recording is handed over for transcription exactly as on key-up.
    if (isRecording())
        stopRecording();

    if (Result<void> started = capture_.startIfStopped(); !started) {
        problem.set(Problem{Problem::Kind::audioEngineFailed, started.error().description});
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

    std::vector<float> normalized = normalizeSamples(std::move(samples), normalizationTargetPeak);
    std::vector<float> padded(silenceMarginSamples + normalized.size() + silenceMarginSamples, 0.0f);
    std::copy(normalized.begin(), normalized.end(), padded.begin() + silenceMarginSamples);
    normalized = {};

    const bool englishOnly = isEnglishOnlyModel(currentModelName());
    const SpeechDecodingOptions options = decodingOptions();

    const auto watch = lifetime_.watch();
    // The engine works on its own thread; we continue on the main thread.
    Result<std::vector<SpeechEngineResult>> outcome =
        co_await engine->transcribeAudio(std::move(padded), options);
    engine.reset();
    if (!watch.get())
        co_return;
    finishedTranscribing();

    if (!outcome) {
        reportTranscriptionFailure(outcome.error());
        co_return;
    }
    const std::vector<SpeechEngineResult>& results = outcome.value();
    handleTranscriptionResult(joinedText(results),
                              resolveEntryLanguage(englishOnly, options.detectLanguage, results));
}

std::vector<float> TranscriptionManager::normalizeSamples(std::vector<float> samples, float targetPeak) {
    float peak = 0.0f;
    for (float sample : samples) {
        if (!std::isnan(sample))
            peak = std::max(peak, std::fabs(sample));
    }
    // Quiet recordings are raised; loud ones are never attenuated; near-silence is left alone.
    if (peak > normalizationFloor && peak < targetPeak) {
        const float factor = targetPeak / peak;
        for (float& sample : samples) sample *= factor;
    }
    return samples;
}

std::optional<std::string> TranscriptionManager::languageCode(std::string_view setting) {
    while (!setting.empty()) {
        std::size_t dash = setting.find('-');
        std::string_view piece = setting.substr(0, dash);
        if (!piece.empty()) {
            std::string code(piece);
            std::transform(code.begin(), code.end(), code.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return code;
        }
        if (dash == std::string_view::npos)
            break;
        setting.remove_prefix(dash + 1);
    }
    return std::nullopt;
}

std::string TranscriptionManager::resolveEntryLanguage(bool englishOnly, bool detectLanguage,
                                                       const std::vector<SpeechEngineResult>& results) const {
    const std::string& setting = settings_.sourceLanguage();
    if (englishOnly && setting == "auto")
        return "en";
    if (detectLanguage) {
        for (const SpeechEngineResult& result : results) {
            if (!result.language.empty())
                return result.language;
        }
        return "auto";
    }
    return setting;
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

SpeechDecodingOptions TranscriptionManager::decodingOptions() const {
    const bool englishOnly = isEnglishOnlyModel(currentModelName());
    const std::string& setting = settings_.sourceLanguage();

    // The defaults are dictation's values; only what depends on the model and the
    // language setting is set here.
    SpeechDecodingOptions options;
    options.temperatureFallbackCount = englishOnly ? 5 : 2;

    if (englishOnly) {
        options.language = std::nullopt;
        options.usePrefillPrompt = false;
        options.detectLanguage = false;
        options.suppressBlank = false;
    } else if (setting == "auto") {
        options.language = std::nullopt;
        options.usePrefillPrompt = true;
        options.detectLanguage = true;
        options.suppressBlank = true;
    } else {
        options.language = languageCode(setting);
        options.usePrefillPrompt = true;
        options.detectLanguage = false;
        options.suppressBlank = true;
    }
    return options;
}

}  // namespace plumo

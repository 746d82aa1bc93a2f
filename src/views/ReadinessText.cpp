/*
 * Turns readiness inputs into the short phrases the user sees: why the push-to-talk key cannot
 * record, the overlay notice for a refused key press, the tray tooltip, and advice under a failed
 * model load. Two private helpers hold the model and microphone wording, so notReadyReason and
 * keyRefusalNotice give the same words for the same cause. notReadyReason checks the key first,
 * then microphone authorisation, then the model, and reports only the first cause it finds.
 */
#include "views/ReadinessText.h"

#include "views/Formatters.h"

namespace plumo {

namespace {

// For a download, the received amount is appended when downloadAmountText gives one, and an empty
// amount text leaves the bare phrase. Every other kind except failed falls through to the loading
// phrase.
std::string modelNotReadyWords(const ReadinessInputs& state) {
    using Kind = ModelState::Kind;
    switch (state.model.kind) {
        case Kind::downloading: {
            const std::string arrived =
                downloadAmountText(state.downloadAmount.received, state.downloadAmount.total);
            return arrived.empty() ? "Speech model downloading"
                                   : "Speech model downloading \u2014 " + arrived;
        }
        case Kind::failed:
            return "Speech model failed to load";
        case Kind::notLoaded:
        case Kind::loading:
        case Kind::ready:  // ready without an engine: a load is about to start
            break;
    }
    return "Speech model loading";
}

std::string microphoneWords(const ReadinessInputs& state) {
    // A known unavailable-microphone problem, or no input device at all, means there is nothing to
    // grant access to. Otherwise a microphone exists and only access is missing.
    if (isProblemOf(state.problem, {Problem::Kind::microphoneUnavailable}) || !state.hasInputDevices)
        return "No microphone found";
    return "No microphone access";
}

}  // namespace

std::optional<std::string> keyRefusalNotice(const Problem& refusal, const ReadinessInputs& state) {
    using Kind = Problem::Kind;
    switch (refusal.kind) {
        case Kind::microphoneUnavailable:
            return "No microphone found";
        case Kind::microphoneDenied:
        case Kind::microphoneNotAuthorized:
            return microphoneWords(state);
        case Kind::modelNotReady:
        case Kind::modelFailed:
            return modelNotReadyWords(state);
        case Kind::audioEngineFailed:
            // With input devices present, an engine failure means the microphone did not start.
            // With none, it reads the same as an unavailable microphone.
            return state.hasInputDevices ? "Microphone could not start" : "No microphone found";
        case Kind::settingsFile:
        case Kind::noEngine:
        case Kind::transcriptionFailed:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> notReadyReason(const ReadinessInputs& state) {
    if (!state.keyHeard)
        return "Push to talk is off until the input rule is in place";
    if (!state.microphoneAuthorized)
        return microphoneWords(state);
    if (state.model.kind != ModelState::Kind::ready)
        return modelNotReadyWords(state);
    return std::nullopt;
}

std::string statusToolTip(const ReadinessInputs& state) {
    const std::optional<std::string> reason = notReadyReason(state);
    // For example, a failed model gives "Plumo — Speech model failed to load", and a ready state
    // gives just "Plumo".
    return reason ? "Plumo \u2014 " + *reason : "Plumo";
}

std::string modelFailureAdvice(const ModelState& failed) {
    if (!failed.downloadFailure)
        return "The speech model could not be loaded. Try again.";
    switch (*failed.downloadFailure) {
        case DownloadFailure::notOnHub:
            return "The model hub does not have this model. Choose another model in Settings to record.";
        case DownloadFailure::connection:
            return "The connection to the model hub broke. Try again once this computer is online; "
                   "the download goes on where it stopped.";
        case DownloadFailure::diskFull:
            return "The disk is full. Free some space, then try again.";
        // These two kinds share the generic download text below the switch.
        case DownloadFailure::tooLarge:
        case DownloadFailure::other:
            break;
    }
    return "The model could not be downloaded. Try again; the download goes on where it stopped.";
}

}  // namespace plumo

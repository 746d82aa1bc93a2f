/*
 * Turns a Problem into the message the user sees, with fixed text per kind and the problem's
 * detail appended where the kind has one.
 */
#include "views/ProblemText.h"

namespace plumo {

std::string problemText(const Problem& problem) {
    using Kind = Problem::Kind;
    switch (problem.kind) {
        // This kind shows the detail alone, with no prefix.
        case Kind::settingsFile:
            // The settings file's reader already says what happened, and to which file.
            return problem.detail;
        case Kind::microphoneDenied:
            return "Microphone access denied. Please allow it in your desktop's privacy or sound settings.";
        case Kind::microphoneUnavailable:
            return "Microphone not available: " + problem.detail;
        case Kind::microphoneNotAuthorized:
            return "Microphone not authorized.";
        case Kind::modelNotReady:
            return "Whisper model is not ready yet. Please wait.";
        case Kind::modelFailed:
            return "Failed to load Whisper model: " + problem.detail;
        case Kind::audioEngineFailed:
            return "Failed to start audio engine: " + problem.detail;
        case Kind::noEngine:
            return "Whisper model is not loaded.";
        case Kind::transcriptionFailed:
            return "Transcription failed: " + problem.detail;
    }
    // Reached only for a kind value outside the listed cases; it then shows the detail unchanged.
    return problem.detail;
}

}  // namespace plumo

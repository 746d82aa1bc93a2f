#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace plumo {

// What stands between the user and a dictation, as the popup's error line reports
// it: a kind, and for some kinds a detail (the reason or the error's description).
// The core sets and clears problems by kind and never by their words; the views
// turn a problem into its sentence (views/ProblemText.h).
struct Problem {
    enum class Kind {
        settingsFile,             // the settings file could not be read or saved; detail: the whole sentence
        microphoneDenied,         // the sound server refuses Plumo the microphone
        microphoneUnavailable,    // detail: why there is no microphone to ask (no sound server, say)
        microphoneNotAuthorized,  // a recording refused for want of the microphone
        modelNotReady,            // a recording refused while the model is on its way
        modelFailed,              // detail: why the model did not load
        audioEngineFailed,        // detail: why the capture did not start
        noEngine,                 // a recording ended while no model was loaded
        transcriptionFailed,      // detail: the speech engine's error
    };

    Kind kind;
    std::string detail;

    bool operator==(const Problem&) const = default;
};

// Whether `problem` is there and of one of `kinds`.
inline bool isProblemOf(const std::optional<Problem>& problem, std::initializer_list<Problem::Kind> kinds) {
    if (!problem)
        return false;
    for (Problem::Kind kind : kinds) {
        if (problem->kind == kind)
            return true;
    }
    return false;
}

}  // namespace plumo

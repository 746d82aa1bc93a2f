#pragma once

// How tests name a problem in failed expectations and diagnostics.

#include "core/Problem.h"

#include <iterator>
#include <optional>
#include <ostream>
#include <string>

namespace plumo {

// A problem as a failed expectation or a diagnostic names it: its kind and detail.
inline std::string describe(const Problem& problem) {
    static constexpr const char* names[] = {
        "settingsFile",        "microphoneDenied", "microphoneUnavailable", "microphoneNotAuthorized",
        "modelNotReady",       "modelFailed",      "audioEngineFailed",     "noEngine",
        "transcriptionFailed",
    };
    const auto index = static_cast<std::size_t>(problem.kind);
    std::string text = index < std::size(names) ? names[index] : "unknown kind";
    if (!problem.detail.empty())
        text += ": " + problem.detail;
    return text;
}
inline std::string describe(const std::optional<Problem>& problem) {
    return problem ? describe(*problem) : std::string("no problem");
}
inline void PrintTo(const Problem& problem, std::ostream* out) {
    *out << describe(problem);
}

}  // namespace plumo

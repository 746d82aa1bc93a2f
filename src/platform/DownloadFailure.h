#pragma once

#include "platform/Error.h"

#include <optional>
#include <string>
#include <utility>

namespace plumo {

// Why a model download failed, so that a view can offer what helps: trying again
// helps after a broken connection or once space is freed, choosing another model
// only when the hub has no such model.
enum class DownloadFailure {
    notOnHub,    // the hub has no such model or file, or none that Plumo may fetch (HTTP 401, 403, 404)
    connection,  // the hub could not be reached, or the connection broke, timed out or stalled
    diskFull,    // too little free space for the model
    tooLarge,    // the hub sent more than a model's file can be
    other,
};

// The domain of the errors of a model download; their code is the DownloadFailure.
inline constexpr const char* kModelDownloadErrorDomain = "model download";

// A download failure told in Plumo's words; `detail` (what the network library said, say)
// goes only to the log, through the error's textual form.
inline Error downloadError(DownloadFailure kind, std::string description, std::string detail = {}) {
    Error error{std::move(description), kModelDownloadErrorDomain, static_cast<std::int64_t>(kind), {}};
    if (!detail.empty())
        error.debugText = error.description + " (" + detail + ")";
    return error;
}

// The kind of a download failure; none for an error that is not one.
inline std::optional<DownloadFailure> downloadFailureOf(const Error& error) {
    if (error.domain != kModelDownloadErrorDomain || error.code < 0 ||
        error.code > static_cast<std::int64_t>(DownloadFailure::other))
        return std::nullopt;
    return static_cast<DownloadFailure>(error.code);
}

}  // namespace plumo

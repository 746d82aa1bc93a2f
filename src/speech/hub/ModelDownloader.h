#pragma once

#include "platform/Error.h"
#include "platform/SpeechEngine.h"

#include <filesystem>
#include <string>

namespace plumo {

// Fetches a speech model from the model hub into the model store. Blocking: the
// engine calls it on a worker thread, never on the main thread.
class ModelDownloader {
  public:
    virtual ~ModelDownloader() = default;
    // Downloads every file of `identifier` ("openai_whisper-tiny.en") and returns
    // the complete model folder, or an error with a readable description. `progress`,
    // when set, hears how much has arrived now and then, on this thread.
    virtual Result<std::filesystem::path> download(const std::string& identifier,
                                                   const DownloadProgress& progress) = 0;
    Result<std::filesystem::path> download(const std::string& identifier) { return download(identifier, {}); }
    // `folder`, a model this downloader fetched, failed to load: sets it aside (kept,
    // out of the list of models) and downloads the model again. An error when the
    // folder is not one of its downloads.
    virtual Result<std::filesystem::path> downloadAgain(const std::string& identifier,
                                                        const std::filesystem::path& folder,
                                                        const DownloadProgress& progress) {
        (void)folder;
        (void)progress;
        return Error::make("The model " + identifier + " cannot be downloaded again.");
    }
    // A model of `identifier` has loaded: copies set aside earlier are no longer needed.
    virtual void modelLoaded(const std::string& identifier) { (void)identifier; }
};

}  // namespace plumo

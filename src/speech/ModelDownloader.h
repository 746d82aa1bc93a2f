#pragma once

#include "platform/Error.h"

#include <filesystem>
#include <string>

namespace plumo {

// Fetches a speech model from the model hub into the model store. Blocking: the
// engine calls it on a worker thread, never on the main thread.
class ModelDownloader {
  public:
    virtual ~ModelDownloader() = default;
    // Downloads every file of `identifier` ("openai_whisper-tiny.en") and returns
    // the complete model folder, or an error with a readable description.
    virtual Result<std::filesystem::path> download(const std::string& identifier) = 0;
};

}  // namespace plumo

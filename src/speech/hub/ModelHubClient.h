#pragma once

#include "speech/hub/ModelDownloader.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plumo {

// Downloads Whisper models from the model hub over HTTP(S) into the model store.
//
// Identifier "openai_whisper-tiny.en" is the hub repository "openai/whisper-tiny.en";
// each file comes from <endpoint>/<repository>/resolve/main/<file>. Every file is
// first written as "<file>.incomplete" in the model's metadata folder (resumed with
// a range request after an interruption), checked against the size and, where the
// hub announces one, the sha256 checksum, and then moved to a staging folder beside
// it. Only when every file is there does the staging folder become the model folder,
// in one rename, so a half-downloaded model is never listed or loaded.
//
// Blocking; call it on a worker thread. Bodies stream to disk, whatever their size.
class ModelHubClient final : public ModelDownloader {
  public:
    struct File {
        std::string name;
        bool required = true;  // an optional file that the hub lacks (404) is skipped
    };

    struct Options {
        std::string endpoint = defaultEndpoint();
        std::vector<File> files = whisperFiles();
        std::chrono::seconds connectTimeout{30};
        // A transfer slower than `minimumRate` bytes a second for `stallTimeout` is given up;
        // what arrived is kept and the next download continues from there.
        std::uint64_t minimumRate = 1024;
        std::chrono::seconds stallTimeout{60};
    };

    // `storeRoot` is model_store::root(<Documents>).
    explicit ModelHubClient(std::filesystem::path storeRoot);
    ModelHubClient(std::filesystem::path storeRoot, Options options);

    using ModelDownloader::download;
    // `progress` hears the bytes of the model on disk so far, at most ten times a second
    // and at the end of each file; the total comes with the last file still to fetch,
    // when the hub has announced its size.
    Result<std::filesystem::path> download(const std::string& identifier,
                                           const DownloadProgress& progress) override;
    // Moves the model folder into its download metadata as "damaged-<time>" (hidden, and
    // removed with the model) and downloads it again. Only the latest damaged copy is
    // kept: one model's worth, not one per episode.
    Result<std::filesystem::path> downloadAgain(const std::string& identifier,
                                                const std::filesystem::path& folder,
                                                const DownloadProgress& progress) override;
    // Removes the damaged copies of the model.
    void modelLoaded(const std::string& identifier) override;

    // HF_ENDPOINT when set and not empty, else the public hub; no trailing "/".
    static std::string defaultEndpoint();
    // The files of a model in the hub's Whisper layout.
    static std::vector<File> whisperFiles();
    // "openai_whisper-tiny.en" -> "openai/whisper-tiny.en"; empty when the identifier
    // names no repository (not a plain folder name, no "_", an empty or dot part).
    static std::string repositoryFor(std::string_view identifier);

  private:
    std::filesystem::path storeRoot_;
    Options options_;
};

}  // namespace plumo

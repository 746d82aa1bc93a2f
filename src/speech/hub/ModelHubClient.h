#pragma once

#include "speech/hub/ModelDownloader.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
// Every file is bounded, so that no hub fills the disk: a body past its bound stops
// the download and is removed. Before a file whose size is announced comes in, and
// every few megabytes while it does, the free space is looked at; a download stops
// while the disk still has a reserve left. A failure carries its DownloadFailure kind.
//
// Blocking; call it on a worker thread. Bodies stream to disk, whatever their size.
class ModelHubClient final : public ModelDownloader {
  public:
    // As much of a configuration or tokenizer file as the model loader reads.
    static constexpr std::uint64_t smallFileLimit = 64ull << 20;
    // Weights whose size the hub does not announce: the largest model of the catalogue
    // (large-v3, 3.1 GB in 16-bit floats) fits, also stored in 32-bit floats.
    static constexpr std::uint64_t weightsLimit = 8ull << 30;

    struct File {
        std::string name;
        bool required = true;  // an optional file that the hub lacks (404) is skipped
        // The most bytes the file may have. With `announcedSizeBinds` (the weights) the
        // size the hub announces is the bound instead, and this one holds only without it.
        std::uint64_t sizeLimit = smallFileLimit;
        bool announcedSizeBinds = false;
    };
    // The free bytes for an unprivileged user on the file system of `folder`; none
    // when that cannot be told.
    using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
    static std::optional<std::uint64_t> freeSpace(const std::filesystem::path& folder);

    struct Options {
        std::string endpoint = defaultEndpoint();
        std::vector<File> files = whisperFiles();
        std::chrono::seconds connectTimeout{30};
        // A transfer slower than `minimumRate` bytes a second for `stallTimeout` is given up;
        // what arrived is kept and the next download continues from there.
        std::uint64_t minimumRate = 1024;
        std::chrono::seconds stallTimeout{60};
        FreeSpaceQuery freeSpaceQuery = &ModelHubClient::freeSpace;
        // What a download leaves free on the disk, for everything else that writes there.
        std::uint64_t freeSpaceReserve = 64ull << 20;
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
    Result<std::filesystem::path> fetch(const std::string& identifier, const DownloadProgress& progress);
    // Removes what downloads of other models left behind (partial files, finished files
    // waiting for the rest), unless such a download is running. Once a model has arrived
    // whole, the user has settled on it and the others are abandoned.
    void removeAbandonedDownloads(const std::string& keptIdentifier);

    std::filesystem::path storeRoot_;
    Options options_;
};

}  // namespace plumo

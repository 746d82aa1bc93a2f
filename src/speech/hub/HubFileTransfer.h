#pragma once

#include "platform/DownloadFailure.h"
#include "platform/Error.h"
#include "speech/hub/ModelHubClient.h"

#include <QCryptographicHash>

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// One GET of one model file from the hub, for ModelHubClient: it follows redirects,
// appends the body to the file's partial copy (resumed with a range request while the
// metadata beside it still says what it is a part of) and checks what arrived against
// the size and the checksum the hub announced. Which files, where they go, how often
// to ask again and the move into the model folder are the client's. Every file has a
// bound (see ModelHubClient::File), and the disk keeps a reserve free: a hub that sends
// without end fills neither.
namespace plumo::hub {

// A name that stays inside the folder it is put in.
bool isSafeFileName(std::string_view name);
void removeQuietly(const std::filesystem::path& path);
// "340 MB", "3.1 GB": a byte count in the units the model picker uses.
std::string byteCountText(std::uint64_t bytes);

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// `resume`: the body ended before the file was known to be whole; ask again for the rest.
enum class Outcome { complete, missing, restart, resume, failed };

// What the hub announced for a file, kept beside its partial copy.
struct FileMetadata {
    std::string etag;
    std::optional<std::uint64_t> size;
    std::string sha256;
};

// One attempt at one file; `run` at most once.
class FileTransfer {
  public:
    FileTransfer(const ModelHubClient::File& file, std::string repository, std::filesystem::path partial,
                 std::filesystem::path metadata)
        : fileName_(file.name),
          repository_(std::move(repository)),
          required_(file.required),
          sizeLimit_(file.sizeLimit),
          announcedSizeBinds_(file.announcedSizeBinds),
          partialPath_(std::move(partial)),
          metadataPath_(std::move(metadata)) {}
    ~FileTransfer() { closeFile(); }
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // Hears the bytes of the file on disk so far, and its size once announced, as they arrive.
    using Progress = std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> size)>;

    Outcome run(const std::string& url, const ModelHubClient::Options& options, Progress progress = {});
    const Error& error() const { return error_; }

  private:
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<FileTransfer*>(self)->header(std::string_view(data, size * count)) ? size * count
                                                                                              : 0;
    }
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<FileTransfer*>(self)->body(data, size * count) ? size * count : 0;
    }

    bool header(std::string_view line);
    bool begin();
    bool body(const char* data, std::size_t size);
    Outcome finish();
    Outcome curlFailure(CURLcode code, const char* curlText);
    Outcome fail(DownloadFailure kind, std::string description, std::string detail = {}) {
        error_ = downloadError(kind, std::move(description), std::move(detail));
        return Outcome::failed;
    }
    bool abortWith(DownloadFailure kind, std::string description, Outcome outcome = Outcome::failed) {
        error_ = downloadError(kind, std::move(description));
        abortOutcome_ = outcome;
        return false;
    }
    // Stops the transfer for good; what arrived is of no use to a later attempt.
    bool abortAndDiscard(DownloadFailure kind, std::string description) {
        discard_ = true;
        return abortWith(kind, std::move(description));
    }
    Outcome saveFailure(int error);
    bool spaceRunsShort(std::uint64_t stillToCome, std::uint64_t freedFirst = 0);
    bool hashExistingBytes(std::uint64_t length);
    bool partialIsWhole(std::uint64_t total);
    void closeFile() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    std::string fileName_;
    std::string repository_;
    bool required_;
    std::uint64_t sizeLimit_;
    bool announcedSizeBinds_;
    std::filesystem::path partialPath_;
    std::filesystem::path metadataPath_;

    const ModelHubClient::Options* options_ = nullptr;
    Progress progress_;
    std::uint64_t resumeOffset_ = 0;
    // The response being read; a followed redirect starts a new one.
    long status_ = 0;
    bool hasLocation_ = false;
    std::string etag_;
    std::optional<std::uint64_t> contentLength_;
    std::string contentRange_;
    // Announced by the hub on the redirect of a large file; kept over the redirect chain.
    std::string linkedETag_;
    std::optional<std::uint64_t> linkedSize_;
    std::uint64_t headerBytes_ = 0;  // over the whole redirect chain

    bool began_ = false;
    std::optional<Outcome> abortOutcome_;
    bool discard_ = false;
    Error error_;
    int fd_ = -1;
    int writeErrno_ = 0;
    std::uint64_t size_ = 0;  // bytes in the partial file
    std::optional<std::uint64_t> expectedSize_;
    std::uint64_t bound_ = 0;           // the most bytes the file may have
    std::uint64_t nextSpaceCheck_ = 0;  // the size at which free space is looked at again
    std::string expectedSha256_;
    std::optional<FileMetadata> metadata_;  // of the partial file being resumed
    QCryptographicHash hash_{QCryptographicHash::Sha256};
};

}  // namespace plumo::hub

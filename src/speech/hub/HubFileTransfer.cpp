#include "speech/hub/HubFileTransfer.h"

#include "platform/AtomicFile.h"
#include "platform/BuildSettings.h"
#include "platform/ModelStore.h"
#include "speech/hub/HubHeaders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace plumo::hub {
namespace fs = std::filesystem;

bool isSafeFileName(std::string_view name) {
    return model_store::isPlainIdentifier(name) && name.find('\\') == std::string_view::npos;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::string byteCountText(std::uint64_t bytes) {
    constexpr std::uint64_t mega = 1000 * 1000, giga = 1000 * mega;
    if (bytes >= giga) {
        // One decimal: "3.1 GB".
        auto tenths = (bytes + giga / 20) / (giga / 10);
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
    }
    return std::to_string(std::max<std::uint64_t>((bytes + mega / 2) / mega, 1)) + " MB";
}

namespace {

// What libcurl said of a failure, for the log.
std::string curlDetail(CURLcode code, const char* errorBuffer) {
    return "libcurl error " + std::to_string(static_cast<int>(code)) + ": " +
           (errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
}

// How often the free space is looked at while a file comes in.
constexpr std::uint64_t spaceCheckInterval = 8ull << 20;

// The metadata file beside the partial file: a "key value" line for each of etag, size, sha256.
std::optional<FileMetadata> readMetadata(const fs::path& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    FileMetadata metadata;
    std::string line;
    while (std::getline(in, line)) {
        auto space = line.find(' ');
        if (space == std::string::npos)
            continue;
        std::string key = line.substr(0, space);
        std::string value = line.substr(space + 1);
        if (key == "etag")
            metadata.etag = value;
        if (key == "size")
            metadata.size = parseNumber(value);
        if (key == "sha256")
            metadata.sha256 = value;
    }
    return metadata;
}

Result<void> writeMetadata(const fs::path& path, const FileMetadata& metadata) {
    std::string text = "etag " + metadata.etag + "\n";
    if (metadata.size)
        text += "size " + std::to_string(*metadata.size) + "\n";
    if (!metadata.sha256.empty())
        text += "sha256 " + metadata.sha256 + "\n";
    return writeFileAtomically(path, text);
}

}  // namespace

Outcome FileTransfer::run(const std::string& url, const ModelHubClient::Options& options, Progress progress) {
    options_ = &options;
    progress_ = std::move(progress);
    std::error_code ec;
    auto partialSize = fs::file_size(partialPath_, ec);
    auto metadata = readMetadata(metadataPath_);
    // A partial file is only worth resuming when we still know what it was a part of.
    if (!ec && partialSize > 0 && metadata) {
        resumeOffset_ = partialSize;
        metadata_ = metadata;
    }

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return fail(DownloadFailure::other, "Couldn't start the download of " + fileName_ + ".");
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::max<std::uint64_t>(options.minimumRate, 1)));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
    std::string userAgent = std::string("Plumo/") + build::shortVersion;
    curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &FileTransfer::onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &FileTransfer::onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    std::string range;
    if (resumeOffset_ > 0) {
        range = std::to_string(resumeOffset_) + "-";
        curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
        // Resume only the same version of the file; a changed one comes whole (200).
        if (!metadata->etag.empty() && !metadata->etag.starts_with("W/")) {
            std::string ifRange = "If-Range: " + metadata->etag;
            headers.reset(curl_slist_append(nullptr, ifRange.c_str()));
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        }
    }

    CURLcode code = curl_easy_perform(handle);
    auto aborted = [this] {
        closeFile();
        if (discard_) {
            removeQuietly(partialPath_);
            removeQuietly(metadataPath_);
        }
        return abortOutcome_.value_or(Outcome::failed);
    };
    if (abortOutcome_)
        return aborted();
    if (code != CURLE_OK) {
        closeFile();
        if (writeErrno_ != 0)
            return saveFailure(writeErrno_);
        // What arrived stays as the partial file, so the next attempt continues from there.
        if (code == CURLE_OPERATION_TIMEDOUT && began_) {
            return fail(DownloadFailure::connection,
                        "The model hub sent " + fileName_ + " too slowly (under " +
                            std::to_string(options.minimumRate) + " bytes a second for " +
                            std::to_string(options.stallTimeout.count()) +
                            " seconds); the download stopped and continues where it left off next time.",
                        curlDetail(code, errorBuffer));
        }
        return curlFailure(code, errorBuffer);
    }
    if (!began_ && !begin())
        return aborted();
    return finish();
}

// libcurl's failures in words the user can act on; its own text goes to the log only.
Outcome FileTransfer::curlFailure(CURLcode code, const char* curlText) {
    std::string detail = curlDetail(code, curlText);
    auto connection = [&](std::string description) {
        return fail(DownloadFailure::connection, std::move(description), detail);
    };
    auto other = [&](std::string description) {
        return fail(DownloadFailure::other, std::move(description), detail);
    };
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return connection("Couldn't find the model hub on the network. Check the internet connection.");
        case CURLE_COULDNT_CONNECT:
            return connection("Couldn't connect to the model hub. Check the internet connection.");
        case CURLE_OPERATION_TIMEDOUT:
            // Before any answer: a stall once the answer came is told where it happens.
            return connection("The model hub did not answer in time. Check the internet connection.");
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return connection("The connection to the model hub broke while downloading " + fileName_ +
                              "; the download continues where it left off next time.");
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
            return other("Couldn't make a secure connection to the model hub.");
        case CURLE_OUT_OF_MEMORY:
            // libcurl refuses a header line past its limit (100 kB) as "out of memory".
            return fail(DownloadFailure::tooLarge,
                        "The model hub's answer for " + fileName_ + " was too large.", detail);
        case CURLE_TOO_MANY_REDIRECTS:
            return other("The model hub sent the download of " + fileName_ + " through too many redirects.");
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return other("The model hub sent the download of " + fileName_ +
                         " to an address Plumo can't use.");
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_WEIRD_SERVER_REPLY:
            return other("The model hub's answer for " + fileName_ + " could not be read.");
        default:
            return other("Couldn't download " + fileName_ + " from the model hub.");
    }
}

Outcome FileTransfer::saveFailure(int error) {
    // The disk did fill up (the reserve was not enough, or its free space could not be told):
    // nothing of the file is kept, so that everything else that writes there has room again.
    if (error == ENOSPC || error == EDQUOT) {
        removeQuietly(partialPath_);
        removeQuietly(metadataPath_);
        return fail(DownloadFailure::diskFull,
                    "Couldn't save " + fileName_ + ": the disk is full. Free some space and try again.",
                    std::strerror(error));
    }
    return fail(DownloadFailure::other, "Couldn't save " + fileName_ + ": " + std::strerror(error) + ".");
}

// Whether the disk of the partial file would keep less than the reserve after `stillToCome`
// more bytes, counting `freedFirst` bytes that are about to be given back; says so as the
// failure. What arrived stays, for the download to continue once there is room: the
// reserve is still free. Unknown free space is no reason to stop.
bool FileTransfer::spaceRunsShort(std::uint64_t stillToCome, std::uint64_t freedFirst) {
    if (!options_->freeSpaceQuery)
        return false;
    auto free = options_->freeSpaceQuery(partialPath_.parent_path());
    if (!free)
        return false;
    const std::uint64_t available = *free + freedFirst;
    if (available >= stillToCome + options_->freeSpaceReserve)
        return false;
    std::string amounts = stillToCome > 0
                              ? "it needs " + byteCountText(stillToCome + options_->freeSpaceReserve) +
                                    ", and " + byteCountText(available) + " are free"
                              : "only " + byteCountText(available) + " are free";
    abortWith(DownloadFailure::diskFull, "There is not enough free space to download " + fileName_ + ": " +
                                             amounts + ". Free some space and try again.");
    return true;
}

bool FileTransfer::header(std::string_view line) {
    // Below libcurl's own limit, which it tells only in its words.
    constexpr std::uint64_t headerLimit = 256 * 1024;
    headerBytes_ += line.size();
    if (headerBytes_ > headerLimit)
        return abortWith(DownloadFailure::tooLarge,
                         "The model hub's answer for " + fileName_ + " was too large.");
    if (line.starts_with("HTTP/")) {
        auto space = line.find(' ');
        status_ =
            space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        hasLocation_ = false;
        etag_.clear();
        contentLength_.reset();
        contentRange_.clear();
        return true;
    }
    if (trimmed(line).empty()) {
        if (status_ >= 100 && status_ < 200)
            return true;  // interim response
        if (status_ >= 300 && status_ < 400 && hasLocation_)
            return true;  // curl follows it
        return begin();
    }
    if (auto value = headerValue(line, "Content-Disposition")) {
        for (const auto& name : dispositionFileNames(*value)) {
            if (!isSafeFileName(name))
                return abortWith(DownloadFailure::other, "The model hub sent an unsafe file name for " +
                                                             fileName_ + ": \"" + name + "\".");
        }
    } else if (headerValue(line, "Location")) {
        hasLocation_ = true;
    } else if (auto etag = headerValue(line, "ETag")) {
        etag_ = std::string(*etag);
    } else if (auto linkedETag = headerValue(line, "X-Linked-ETag")) {
        linkedETag_ = unquotedETag(*linkedETag);
    } else if (auto linkedSize = headerValue(line, "X-Linked-Size")) {
        linkedSize_ = parseNumber(*linkedSize);
    } else if (auto length = headerValue(line, "Content-Length")) {
        contentLength_ = parseNumber(*length);
    } else if (auto contentRange = headerValue(line, "Content-Range")) {
        contentRange_ = std::string(*contentRange);
    }
    return true;
}

// The headers of the final response are in: decide what the body is.
bool FileTransfer::begin() {
    began_ = true;
    std::uint64_t start = 0;
    if (status_ == 200) {
        expectedSize_ = contentLength_;
    } else if (status_ == 206 && resumeOffset_ > 0) {
        auto range = hub::parseContentRange(contentRange_);
        if (!range || range->first != resumeOffset_ || !range->total)
            return abortWith(DownloadFailure::other,
                             "The model hub resumed " + fileName_ + " at the wrong place.", Outcome::restart);
        start = resumeOffset_;
        expectedSize_ = range->total;
    } else if (status_ == 416 && resumeOffset_ > 0) {
        // "bytes */<total>": nothing is left to send when the partial file already is the whole file.
        auto range = hub::parseContentRange(contentRange_);
        if (range && !range->first && range->total == resumeOffset_ && partialIsWhole(resumeOffset_))
            return abortWith(DownloadFailure::other, {}, Outcome::complete);
        return abortWith(DownloadFailure::other, "The partial copy of " + fileName_ + " no longer matches.",
                         Outcome::restart);
    } else if (status_ == 404 && !required_) {
        return abortWith(DownloadFailure::other, {}, Outcome::missing);
    } else if (status_ == 401 || status_ == 403) {
        // The hub answers 401 for a model it does not have, as for one that needs an account.
        return abortWith(DownloadFailure::notOnHub, "The model hub refused access to " + repository_ +
                                                        " (HTTP " + std::to_string(status_) + ").");
    } else if (status_ == 404) {
        return abortWith(DownloadFailure::notOnHub,
                         "The model hub has no file " + fileName_ + " for " + repository_ + " (HTTP 404).");
    } else if (status_ >= 500 || status_ == 408 || status_ == 429) {
        return abortWith(DownloadFailure::connection, "The model hub is not available right now (HTTP " +
                                                          std::to_string(status_) + "). Try again later.");
    } else {
        return abortWith(DownloadFailure::other, "The model hub answered HTTP " + std::to_string(status_) +
                                                     " for " + fileName_ + " of " + repository_ + ".");
    }
    if (linkedSize_ && expectedSize_ && *linkedSize_ != *expectedSize_)
        return abortWith(DownloadFailure::other,
                         "The model hub announced two different sizes for " + fileName_ + ".");
    if (!expectedSize_)
        expectedSize_ = linkedSize_;
    // A file's limit yields only to the announced size of the weights; a larger model than
    // the catalogue knows is still bounded, by what the hub said and by the free space.
    if (expectedSize_ && !announcedSizeBinds_ && *expectedSize_ > sizeLimit_)
        return abortAndDiscard(DownloadFailure::tooLarge, "The model hub announced " + fileName_ + " as " +
                                                              byteCountText(*expectedSize_) +
                                                              ", more than such a file can be.");
    bound_ = expectedSize_.value_or(sizeLimit_);
    if (isSha256Hex(linkedETag_)) {
        expectedSha256_ = lowercase(linkedETag_);
    } else if (auto tag = unquotedETag(etag_); isSha256Hex(tag)) {
        expectedSha256_ = lowercase(tag);
    }

    // The space the rest needs, where the size is known, before anything is written; an unknown
    // size is watched as it comes. A partial file that is started again gives its bytes back.
    if (spaceRunsShort(expectedSize_ && *expectedSize_ > start ? *expectedSize_ - start : 0,
                       start == 0 ? resumeOffset_ : 0))
        return false;

    // The metadata goes first, so that an interruption at any point leaves a resumable pair.
    if (auto written = writeMetadata(metadataPath_, {etag_, expectedSize_, expectedSha256_}); !written)
        return abortWith(DownloadFailure::other, "Couldn't save the download state of " + fileName_ + ": " +
                                                     written.error().description);
    fd_ = ::open(partialPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // A server that ignored the range sends the whole file (200): start it again
    // rather than appending it to what is there.
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 ||
        (static_cast<std::uint64_t>(info.st_size) != start &&
         ::ftruncate(fd_, static_cast<off_t>(start)) != 0) ||
        ::lseek(fd_, static_cast<off_t>(start), SEEK_SET) < 0) {
        writeErrno_ = errno;
        saveFailure(writeErrno_);
        abortOutcome_ = Outcome::failed;
        return false;
    }
    size_ = start;
    nextSpaceCheck_ = size_ + spaceCheckInterval;
    hash_.reset();
    if (!expectedSha256_.empty() && start > 0 && !hashExistingBytes(start))
        return abortWith(DownloadFailure::other, "Couldn't read the partial copy of " + fileName_ + ".",
                         Outcome::restart);
    if (progress_)
        progress_(size_, expectedSize_);
    return true;
}

bool FileTransfer::hashExistingBytes(std::uint64_t length) {
    std::ifstream in(partialPath_, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (length > 0 && in) {
        auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(length, buffer.size()));
        in.read(buffer.data(), n);
        if (in.gcount() != n)
            return false;
        hash_.addData(QByteArrayView(buffer.data(), n));
        length -= static_cast<std::uint64_t>(n);
    }
    return length == 0;
}

// A partial file of `total` bytes is the whole file when what was announced for it agrees.
bool FileTransfer::partialIsWhole(std::uint64_t total) {
    if (metadata_->size && *metadata_->size != total)
        return false;
    if (metadata_->sha256.empty())
        return true;
    hash_.reset();
    return hashExistingBytes(total) && hash_.result().toHex().toStdString() == metadata_->sha256;
}

bool FileTransfer::body(const char* data, std::size_t size) {
    if (!began_ && !begin())
        return false;
    if (size_ + size > bound_) {
        // Nothing of such a body is kept: a later attempt would only meet it again.
        if (expectedSize_)
            return abortAndDiscard(DownloadFailure::tooLarge,
                                   "The model hub sent more of " + fileName_ + " than it announced.");
        return abortAndDiscard(DownloadFailure::tooLarge, "The model hub sent " + fileName_ +
                                                              " larger than " + byteCountText(bound_) +
                                                              ", more than such a file can be.");
    }
    if (size_ + size >= nextSpaceCheck_) {
        nextSpaceCheck_ = size_ + size + spaceCheckInterval;
        if (spaceRunsShort(expectedSize_ && *expectedSize_ > size_ + size ? *expectedSize_ - size_ - size
                                                                          : 0))
            return false;
    }
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            writeErrno_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    hash_.addData(QByteArrayView(data, static_cast<qsizetype>(size)));
    size_ += size;
    if (progress_)
        progress_(size_, expectedSize_);
    return true;
}

Outcome FileTransfer::finish() {
    bool synced = ::fsync(fd_) == 0;
    int syncErrno = errno;
    closeFile();
    if (!synced)
        return saveFailure(syncErrno);
    // A body that ends (the connection closed) is not yet a whole file: only a known size
    // that matches or a matching checksum says so. Anything else stays a partial file.
    if (expectedSize_ && size_ < *expectedSize_) {
        error_ = downloadError(DownloadFailure::connection,
                               "The download of " + fileName_ + " is incomplete: " + std::to_string(size_) +
                                   " of " + std::to_string(*expectedSize_) + " bytes.");
        return Outcome::resume;
    }
    if (!expectedSha256_.empty()) {
        if (hash_.result().toHex().toStdString() == expectedSha256_)
            return Outcome::complete;
        removeQuietly(partialPath_);
        removeQuietly(metadataPath_);
        return fail(DownloadFailure::other,
                    "The download of " + fileName_ + " is damaged (checksum mismatch).");
    }
    if (!expectedSize_) {
        error_ = downloadError(DownloadFailure::other, "The model hub did not say how large " + fileName_ +
                                                           " is, so the download could not be checked.");
        return Outcome::resume;
    }
    return Outcome::complete;
}

}  // namespace plumo::hub

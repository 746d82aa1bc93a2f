/*
 * Downloads a model's files from the hub with libcurl, resuming partial files across runs and
 * checking each against the size and SHA-256 the hub announces. download locks the model's
 * metadata folder and gives each listed file up to three FileTransfer attempts. Each transfer
 * reads headers, decides in begin() what the final body means, writes it to a .incomplete file
 * with a .metadata file beside it, and returns an Outcome. Finished files go into staging, and
 * staging becomes the model folder only once every file is done.
 */
#include "speech/ModelHubClient.h"

#include "platform/AtomicFile.h"
#include "platform/BuildSettings.h"
#include "platform/Log.h"
#include "platform/ModelStore.h"
#include "speech/HubHeaders.h"

#include <QCryptographicHash>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

namespace plumo {
namespace fs = std::filesystem;

namespace {

using hub::dispositionFileNames;
using hub::headerValue;
using hub::isSha256Hex;
using hub::lowercase;
using hub::parseNumber;
using hub::trimmed;
using hub::unquotedETag;

// Used when HF_ENDPOINT is unset or empty.
constexpr std::string_view publicHub = "https://huggingface.co";

// A name that stays inside the folder it is put in.
bool isSafeFileName(std::string_view name) {
    // Backslashes are refused on top of whatever isPlainIdentifier checks, so neither a hub header
    // nor the file list can name a path outside the folder.
    return model_store::isPlainIdentifier(name) && name.find('\\') == std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Per-file metadata beside the partial file: what the hub announced for it.

struct FileMetadata {
    // The ETag as the response sent it, possibly quoted or weak (W/…); run() uses it for If-Range.
    std::string etag;
    std::optional<std::uint64_t> size;
    std::string sha256;
};

// The format is one "key value" line per field. Lines without a space and unknown keys are
// skipped, so an absent size stays empty. A file that cannot be opened gives none, and run() then
// downloads from byte 0.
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

// The etag line is always written, even when empty. The file is written through
// writeFileAtomically, and begin() writes it before any body bytes.
Result<void> writeMetadata(const fs::path& path, const FileMetadata& metadata) {
    std::string text = "etag " + metadata.etag + "\n";
    if (metadata.size)
        text += "size " + std::to_string(*metadata.size) + "\n";
    if (!metadata.sha256.empty())
        text += "sha256 " + metadata.sha256 + "\n";
    return writeFileAtomically(path, text);
}

// Failures are ignored; the file may well not exist.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Opens the path read-only and fsyncs it. It is used on folders so that renames into them reach
// the disk. errno is saved before close, which could change it.
Result<void> syncPath(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error::make(std::strerror(errno));
    int result = ::fsync(fd);
    int savedErrno = errno;
    ::close(fd);
    if (result != 0)
        return Error::make(std::strerror(savedErrno));
    return {};
}

// ---------------------------------------------------------------------------
// One GET of one file, following redirects, appending to its partial file.

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// `resume`: the body ended before the file was known to be whole; ask again for the rest.
enum class Outcome { complete, missing, restart, resume, failed };

// One GET of one file. Outcome meanings: complete means the partial file is the whole file;
// missing means an optional file answered 404; restart means the partial copy must be discarded;
// resume means asking again from the current end; failed means error() holds the reason. An object
// serves one run() only.
class FileTransfer {
  public:
    FileTransfer(std::string fileName, std::string repository, bool required, fs::path partial,
                 fs::path metadata)
        : fileName_(std::move(fileName)),
          repository_(std::move(repository)),
          required_(required),
          partialPath_(std::move(partial)),
          metadataPath_(std::move(metadata)) {}
    // Closes the partial file's descriptor if a path out of run() left it open.
    ~FileTransfer() { closeFile(); }
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    Outcome run(const std::string& url, const ModelHubClient::Options& options);
    const Error& error() const { return error_; }

  private:
    // In libcurl callbacks, returning anything but size*count aborts the transfer. header() and
    // body() stop it this way and leave the cause in abortOutcome_ or writeErrno_.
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
    Outcome fail(std::string description) {
        error_ = Error::make(std::move(description));
        return Outcome::failed;
    }
    // Records the outcome that run() returns in place of curl's write error. complete and missing
    // use an empty description because they are not failures.
    bool abortWith(std::string description, Outcome outcome = Outcome::failed) {
        error_ = Error::make(std::move(description));
        abortOutcome_ = outcome;
        return false;
    }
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
    fs::path partialPath_;
    fs::path metadataPath_;

    // The bytes already in the partial file, requested from with a Range header. It is 0 for a
    // fresh download.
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

    // Makes begin() run at most once, whether the end of the headers or the first body chunk
    // reaches it first.
    bool began_ = false;
    std::optional<Outcome> abortOutcome_;
    Error error_;
    int fd_ = -1;
    // Set only for local save failures, so run() can tell disk errors from network errors after
    // curl returns.
    int writeErrno_ = 0;
    std::uint64_t size_ = 0;  // bytes in the partial file
    std::optional<std::uint64_t> expectedSize_;
    std::string expectedSha256_;
    // Set only when resumeOffset_ > 0; partialIsWhole relies on that.
    std::optional<FileMetadata> metadata_;  // of the partial file being resumed
    QCryptographicHash hash_{QCryptographicHash::Sha256};
};

Outcome FileTransfer::run(const std::string& url, const ModelHubClient::Options& options) {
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
        return fail("Couldn't start the download of " + fileName_ + ".");
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    // Only http and https are allowed, for the first request and every redirect.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which matters on worker threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
    // The transfer aborts when it stays under at least 1 byte per second for stallTimeout seconds,
    // so a fully stalled transfer always ends.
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
    // A callback's requested outcome comes first, since curl reports such an abort as a write
    // error.
    if (abortOutcome_) {
        closeFile();
        return *abortOutcome_;
    }
    if (code != CURLE_OK) {
        closeFile();
        if (writeErrno_ != 0)
            return fail("Couldn't save " + fileName_ + ": " + std::strerror(writeErrno_) + ".");
        // What arrived stays as the partial file, so the next attempt continues from there.
        if (code == CURLE_OPERATION_TIMEDOUT &&
            std::string_view(errorBuffer).starts_with("Operation too slow"))
            return fail("The model hub sent " + fileName_ + " too slowly (under " +
                        std::to_string(options.minimumRate) + " bytes a second for " +
                        std::to_string(options.stallTimeout.count()) +
                        " seconds); the download stopped and continues where it left off next time.");
        // libcurl refuses a header line past its limit (100 kB) as "out of memory".
        if (code == CURLE_OUT_OF_MEMORY)
            return fail("The model hub's answer for " + fileName_ + " was too large.");
        // curl's error buffer is usually more specific than the generic text for the code.
        std::string reason = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
        return fail("Couldn't download " + fileName_ + " from the model hub: " + reason);
    }
    // Covers a transfer that ended without begin() having run, so the status is still judged and
    // fd_ is open before finish() uses it.
    if (!began_ && !begin()) {
        closeFile();
        return abortOutcome_.value_or(Outcome::failed);
    }
    return finish();
}

bool FileTransfer::header(std::string_view line) {
    // Each status line starts a new response (a redirect or an interim 100), so per-response
    // headers are reset. linkedETag_ and linkedSize_ carry over.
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
    // A blank line ends one response's headers. Only the final response's headers start the body.
    if (trimmed(line).empty()) {
        if (status_ >= 100 && status_ < 200)
            return true;  // interim response
        if (status_ >= 300 && status_ < 400 && hasLocation_)
            return true;  // curl follows it
        return begin();
    }
    if (auto value = headerValue(line, "Content-Disposition")) {
        // Every name in Content-Disposition must pass isSafeFileName, even though the file is
        // saved under fileName_; any other name aborts the transfer.
        for (const auto& name : dispositionFileNames(*value)) {
            if (!isSafeFileName(name))
                return abortWith("The model hub sent an unsafe file name for " + fileName_ + ": \"" + name +
                                 "\".");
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
    // 200 sends the whole body from byte 0, with its size taken from Content-Length.
    if (status_ == 200) {
        expectedSize_ = contentLength_;
    } else if (status_ == 206 && resumeOffset_ > 0) {
        auto range = hub::parseContentRange(contentRange_);
        if (!range || range->first != resumeOffset_ || !range->total)
            return abortWith("The model hub resumed " + fileName_ + " at the wrong place.", Outcome::restart);
        start = resumeOffset_;
        expectedSize_ = range->total;
    } else if (status_ == 416 && resumeOffset_ > 0) {
        // "bytes */<total>": nothing is left to send when the partial file already is the whole file.
        auto range = hub::parseContentRange(contentRange_);
        if (range && !range->first && range->total == resumeOffset_ && partialIsWhole(resumeOffset_))
            return abortWith({}, Outcome::complete);
        return abortWith("The partial copy of " + fileName_ + " no longer matches.", Outcome::restart);
    } else if (status_ == 404 && !required_) {
        return abortWith({}, Outcome::missing);
    } else if (status_ == 401 || status_ == 403) {
        return abortWith("The model hub refused access to " + repository_ + " (HTTP " +
                         std::to_string(status_) + ").");
    } else if (status_ == 404) {
        return abortWith("The model hub has no file " + fileName_ + " for " + repository_ + " (HTTP 404).");
    } else {
        return abortWith("The model hub answered HTTP " + std::to_string(status_) + " for " + fileName_ +
                         " of " + repository_ + ".");
    }
    // The size from Content-Length or Content-Range must agree with X-Linked-Size when both are
    // present; otherwise the linked size fills in.
    if (linkedSize_ && expectedSize_ && *linkedSize_ != *expectedSize_)
        return abortWith("The model hub announced two different sizes for " + fileName_ + ".");
    if (!expectedSize_)
        expectedSize_ = linkedSize_;
    // The SHA-256 comes from X-Linked-ETag first, and from the plain ETag only when that passes
    // isSha256Hex. With neither, only the size can confirm the file.
    if (isSha256Hex(linkedETag_)) {
        expectedSha256_ = lowercase(linkedETag_);
    } else if (auto tag = unquotedETag(etag_); isSha256Hex(tag)) {
        expectedSha256_ = lowercase(tag);
    }

    // The metadata goes first, so that an interruption at any point leaves a resumable pair.
    if (auto written = writeMetadata(metadataPath_, {etag_, expectedSize_, expectedSha256_}); !written)
        return abortWith("Couldn't save the download state of " + fileName_ + ": " +
                         written.error().description);
    // There is no O_TRUNC, so the bytes of a resume stay; the fd is not O_APPEND, so the seek
    // below sets the write position.
    fd_ = ::open(partialPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // A server that ignored the range sends the whole file (200): start it again
    // rather than appending it to what is there.
    struct stat info {};
    // Truncating to start empties the file for a 200 and drops anything past the resume point for
    // a 206. The size is checked first, so ftruncate runs only when needed.
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 ||
        (static_cast<std::uint64_t>(info.st_size) != start &&
         ::ftruncate(fd_, static_cast<off_t>(start)) != 0) ||
        ::lseek(fd_, static_cast<off_t>(start), SEEK_SET) < 0) {
        writeErrno_ = errno;
        return abortWith("Couldn't save " + fileName_ + ": " + std::strerror(writeErrno_) + ".");
    }
    size_ = start;
    // The hash restarts. When resuming with a known checksum, it first reads the bytes already on
    // disk, so the final digest covers the whole file.
    hash_.reset();
    if (!expectedSha256_.empty() && start > 0 && !hashExistingBytes(start))
        return abortWith("Couldn't read the partial copy of " + fileName_ + ".", Outcome::restart);
    return true;
}

bool FileTransfer::hashExistingBytes(std::uint64_t length) {
    std::ifstream in(partialPath_, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // Reads in 1 MiB chunks. A short read or a failed stream gives false, which begin() turns into
    // a restart.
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
    // A recorded size that differs from the server's total rules the partial file out.
    if (metadata_->size && *metadata_->size != total)
        return false;
    // Without a recorded checksum, a matching size, or no recorded size at all, counts as whole.
    if (metadata_->sha256.empty())
        return true;
    hash_.reset();
    return hashExistingBytes(total) && hash_.result().toHex().toStdString() == metadata_->sha256;
}

bool FileTransfer::body(const char* data, std::size_t size) {
    if (!began_ && !begin())
        return false;
    // Overruns are checked before writing. If 1000 bytes were announced and 900 are written, a
    // 200-byte chunk aborts with restart.
    if (expectedSize_ && size_ + size > *expectedSize_)
        return abortWith("The model hub sent more of " + fileName_ + " than it announced.", Outcome::restart);
    for (std::size_t done = 0; done < size;) {
        // Loops until the chunk is fully written. EINTR retries, and a zero-byte write is reported
        // as ENOSPC.
        ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            writeErrno_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The chunk is hashed only after all of it is on disk, so the digest and size_ match the file.
    hash_.addData(QByteArrayView(data, static_cast<qsizetype>(size)));
    size_ += size;
    return true;
}

Outcome FileTransfer::finish() {
    // errno is captured before closeFile, whose close could change it.
    bool synced = ::fsync(fd_) == 0;
    int syncErrno = errno;
    closeFile();
    if (!synced)
        return fail("Couldn't save " + fileName_ + ": " + std::strerror(syncErrno) + ".");
    // A body that ends (the connection closed) is not yet a whole file: only a known size
    // that matches or a matching checksum says so. Anything else stays a partial file.
    if (expectedSize_ && size_ < *expectedSize_) {
        error_ = Error::make("The download of " + fileName_ + " is incomplete: " + std::to_string(size_) +
                             " of " + std::to_string(*expectedSize_) + " bytes.");
        return Outcome::resume;
    }
    // A checksum mismatch deletes the partial file and its metadata, since resuming the same bytes
    // cannot repair it. With no checksum, a matching size alone is accepted below.
    if (!expectedSha256_.empty()) {
        if (hash_.result().toHex().toStdString() == expectedSha256_)
            return Outcome::complete;
        removeQuietly(partialPath_);
        removeQuietly(metadataPath_);
        return fail("The download of " + fileName_ + " is damaged (checksum mismatch).");
    }
    // With neither a size nor a checksum, the file cannot be judged, so it stays partial. After
    // the third attempt, download() returns this error.
    if (!expectedSize_) {
        error_ = Error::make("The model hub did not say how large " + fileName_ +
                             " is, so the download could not be checked.");
        return Outcome::resume;
    }
    return Outcome::complete;
}

// Percent-encodes one path segment. curl_easy_escape returns a new string that curl_free releases.
std::string escaped(CURL* curl, std::string_view text) {
    char* raw = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    std::string result = raw ? raw : "";
    curl_free(raw);
    return result;
}

// Serialises downloads of one model, also between processes; released on destruction.
class FolderLock {
  public:
    // flock takes an exclusive lock, blocking until the holder closes its descriptor. Each
    // FolderLock opens its own descriptor, so this excludes other threads as well as other
    // processes. On failure held() is false.
    explicit FolderLock(const fs::path& file)
        : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_;
};

}  // namespace

ModelHubClient::ModelHubClient(fs::path storeRoot) : ModelHubClient(std::move(storeRoot), Options{}) {}

ModelHubClient::ModelHubClient(fs::path storeRoot, Options options)
    : storeRoot_(std::move(storeRoot)), options_(std::move(options)) {
    while (options_.endpoint.ends_with('/')) options_.endpoint.pop_back();
    static std::once_flag curlReady;
    // curl_global_init must run before any other libcurl call and must not race with itself, hence
    // the once flag shared by all clients.
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ModelHubClient::defaultEndpoint() {
    const char* value = std::getenv("HF_ENDPOINT");
    // An empty HF_ENDPOINT is treated as unset.
    std::string endpoint = value && *value ? value : std::string(publicHub);
    while (endpoint.ends_with('/')) endpoint.pop_back();
    return endpoint;
}

std::vector<ModelHubClient::File> ModelHubClient::whisperFiles() {
    // The flag is required: only preprocessor_config.json may be absent on the hub, in which case
    // a 404 skips it.
    return {{"config.json", true},
            {"generation_config.json", true},
            {"tokenizer.json", true},
            {"preprocessor_config.json", false},
            {"model.safetensors", true}};
}

// Splits at the first underscore, so "openai_whisper-tiny.en" becomes "openai/whisper-tiny.en". An
// empty result means the name is invalid: no underscore, an underscore first or last, or a name of
// "." or "..".
std::string ModelHubClient::repositoryFor(std::string_view identifier) {
    // A hidden name would never be listed, and ".cache" is the store's own metadata.
    if (!model_store::isPlainIdentifier(identifier) || identifier.starts_with('.'))
        return {};
    auto underscore = identifier.find('_');
    if (underscore == std::string_view::npos || underscore == 0 || underscore + 1 == identifier.size())
        return {};
    auto name = identifier.substr(underscore + 1);
    if (name == "." || name == "..")
        return {};
    return std::string(identifier.substr(0, underscore)) + "/" + std::string(name);
}

namespace {

// Removes the damaged copies of a model set aside in its metadata folder.
void removeDamagedCopies(const fs::path& metadataFolder) {
    std::error_code ec;
    std::vector<fs::path> copies;
    // Entries are collected first and removed after the loop, so the folder does not change under
    // the iterator. Symlinks named damaged-… are left in place.
    for (const auto& entry : fs::directory_iterator(metadataFolder, ec)) {
        if (entry.path().filename().string().starts_with("damaged-") && !entry.is_symlink(ec))
            copies.push_back(entry.path());
    }
    for (const auto& copy : copies) fs::remove_all(copy, ec);
}

}  // namespace

void ModelHubClient::modelLoaded(const std::string& identifier) {
    // Invalid names are ignored, so no folder is derived from them.
    if (repositoryFor(identifier).empty())
        return;
    removeDamagedCopies(model_store::metadataFolder(storeRoot_, identifier));
}

Result<fs::path> ModelHubClient::downloadAgain(const std::string& identifier, const fs::path& folder) {
    if (repositoryFor(identifier).empty())
        return Error::make("\"" + identifier + "\" is not a valid model name.");
    fs::path modelFolder = model_store::modelFolder(storeRoot_, identifier);
    std::error_code ec;
    // equivalent is false, with ec set, when either path is missing, so a folder that doesn't
    // exist is refused too.
    if (!fs::equivalent(folder, modelFolder, ec))
        return Error::make("The model folder " + folder.string() + " is not a download.");
    auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    fs::path metadataFolder = model_store::metadataFolder(storeRoot_, identifier);
    // The copy about to be set aside replaces any earlier one.
    removeDamagedCopies(metadataFolder);
    // The name uses seconds since the epoch; if it exists, -1, -2 and so on are appended until it
    // is free.
    fs::path aside = metadataFolder / ("damaged-" + std::to_string(stamp));
    for (int n = 1; fs::exists(aside, ec); ++n)
        aside = metadataFolder / ("damaged-" + std::to_string(stamp) + "-" + std::to_string(n));
    fs::create_directories(metadataFolder, ec);
    // The move must succeed, because download() would otherwise find the model folder and return
    // it unchanged.
    fs::rename(modelFolder, aside, ec);
    if (ec)
        return Error::make("Couldn't set the damaged model aside: " + ec.message() + ".");
    systemLog("[Plumo] The model " + identifier + " could not be loaded; kept it as " + aside.string() +
              " and downloading it again.");
    return download(identifier);
}

Result<fs::path> ModelHubClient::download(const std::string& identifier) {
    std::string repository = repositoryFor(identifier);
    if (repository.empty())
        return Error::make("\"" + identifier + "\" is not a valid model name.");
    fs::path modelFolder = model_store::modelFolder(storeRoot_, identifier);
    std::error_code ec;
    // An existing folder counts as complete because only a finished staging folder is ever renamed
    // to this path.
    if (fs::is_directory(modelFolder, ec))
        return modelFolder;

    fs::path metadataFolder = model_store::metadataFolder(storeRoot_, identifier);
    fs::path staging = metadataFolder / "staging";
    fs::create_directories(staging, ec);
    if (ec)
        return Error::make("Couldn't create the model folder: " + ec.message() + ".");
    // The lock file lives in the metadata folder, which is created just above.
    FolderLock lock(metadataFolder / "lock");
    if (!lock.held())
        return Error::make("Couldn't lock the model folder for the download.");
    // Checked again under the lock, because a process that held the lock may have finished while
    // this one waited.
    if (fs::is_directory(modelFolder, ec))
        return modelFolder;  // another download just finished it

    std::unique_ptr<CURL, CurlDeleter> escaper(curl_easy_init());
    if (!escaper)
        return Error::make("Couldn't start the download.");
    auto slash = repository.find('/');
    // The owner and the name are escaped separately, so the "/" between them stays literal.
    std::string repositoryUrl = options_.endpoint + "/" +
                                escaped(escaper.get(), repository.substr(0, slash)) + "/" +
                                escaped(escaper.get(), repository.substr(slash + 1)) + "/resolve/main/";

    for (const auto& file : options_.files) {
        if (!isSafeFileName(file.name))
            return Error::make("\"" + file.name + "\" is not a valid file name.");
        fs::path done = staging / file.name;
        // Files finished by an earlier, interrupted run are already in staging and are not fetched
        // again.
        if (fs::exists(done, ec))
            continue;
        fs::path partial = metadataFolder / (file.name + ".incomplete");
        fs::path metadata = metadataFolder / (file.name + ".metadata");
        std::string url = repositoryUrl + escaped(escaper.get(), file.name);
        // A partial copy that turns out not to fit gets one fresh start; a body that ended
        // before the file was known to be whole is asked for again from where it stopped.
        Outcome outcome = Outcome::restart;
        // Up to three transfers per file. restart deletes the partial file and its metadata before
        // the next try, while resume keeps them. For example, restart, resume, resume ends with
        // the third transfer's error.
        for (int attempt = 0; attempt < 3 && (outcome == Outcome::restart || outcome == Outcome::resume);
             ++attempt) {
            FileTransfer transfer(file.name, repository, file.required, partial, metadata);
            outcome = transfer.run(url, options_);
            if (outcome == Outcome::failed ||
                (outcome != Outcome::complete && outcome != Outcome::missing && attempt == 2))
                return transfer.error();
            if (outcome == Outcome::restart) {
                removeQuietly(partial);
                removeQuietly(metadata);
            }
        }
        // An absent optional file leaves nothing to move into staging.
        if (outcome == Outcome::missing)
            continue;
        // The partial file becomes the finished file in staging, under its real name.
        fs::rename(partial, done, ec);
        if (ec)
            return Error::make("Couldn't save " + file.name + ": " + ec.message() + ".");
    }

    // Syncing staging makes its new entries durable before the folder appears as the model folder.
    syncPath(staging);
    fs::rename(staging, modelFolder, ec);
    if (ec) {
        // If a model folder exists by now, it is returned in place of the error.
        if (fs::is_directory(modelFolder))
            return modelFolder;
        return Error::make("Couldn't move the downloaded model into place: " + ec.message() + ".");
    }
    // Syncs the store root so the rename into place reaches the disk.
    syncPath(storeRoot_);
    return modelFolder;
}

}  // namespace plumo

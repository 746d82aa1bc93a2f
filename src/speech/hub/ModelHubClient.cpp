#include "speech/hub/ModelHubClient.h"

#include "platform/DownloadFailure.h"
#include "platform/Log.h"
#include "platform/ModelStore.h"
#include "speech/hub/HubFileTransfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace plumo {
namespace fs = std::filesystem;

namespace {

using hub::CurlDeleter;
using hub::FileTransfer;
using hub::isSafeFileName;
using hub::Outcome;
using hub::removeQuietly;

// Used when HF_ENDPOINT is unset or empty.
constexpr std::string_view publicHub = "https://huggingface.co";

// Opens the path read-only and fsyncs it, so for a folder its entries are written out. errno is
// saved before close, which could overwrite it.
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

// Percent-encodes one path segment with curl; a null return from curl becomes an empty string.
std::string escaped(CURL* curl, std::string_view text) {
    char* raw = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    std::string result = raw ? raw : "";
    curl_free(raw);
    return result;
}

// Serialises downloads of one model, also between processes; released on destruction.
class FolderLock {
  public:
    // Blocks until the exclusive flock is granted; if open or flock fails the fd is -1 and held()
    // is false. Closing the fd in the destructor releases the lock.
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

// Trailing slashes are stripped so URL joining adds exactly one; call_once runs curl_global_init
// once per process, whichever client is built first.
ModelHubClient::ModelHubClient(fs::path storeRoot, Options options)
    : storeRoot_(std::move(storeRoot)), options_(std::move(options)) {
    while (options_.endpoint.ends_with('/')) options_.endpoint.pop_back();
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ModelHubClient::defaultEndpoint() {
    const char* value = std::getenv("HF_ENDPOINT");
    std::string endpoint = value && *value ? value : std::string(publicHub);
    while (endpoint.ends_with('/')) endpoint.pop_back();
    return endpoint;
}

// Only preprocessor_config.json may be absent; the weights get weightsLimit and take the announced
// size as their bound.
std::vector<ModelHubClient::File> ModelHubClient::whisperFiles() {
    return {{"config.json", true},
            {"generation_config.json", true},
            {"tokenizer.json", true},
            {"preprocessor_config.json", false},
            {"model.safetensors", true, weightsLimit, true}};
}

std::optional<std::uint64_t> ModelHubClient::freeSpace(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    // Blocks free to unprivileged users times the fragment size: 1,000,000 blocks of 4096 bytes
    // give 4,096,000,000 bytes.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::string ModelHubClient::repositoryFor(std::string_view identifier) {
    // A hidden name would never be listed, and ".cache" is the store's own metadata.
    if (!model_store::isPlainIdentifier(identifier) || identifier.starts_with('.'))
        return {};
    // Splits at the first underscore, so later underscores stay in the repository name.
    // "openai_whisper-tiny.en" has it at index 6 and gives "openai/whisper-tiny.en"; "_a" and "a_"
    // are rejected.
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
    // Entries are collected first and removed afterwards, so the directory is not changed while
    // being iterated; symlinked entries are left alone and errors are ignored.
    for (const auto& entry : fs::directory_iterator(metadataFolder, ec)) {
        if (entry.path().filename().string().starts_with("damaged-") && !entry.is_symlink(ec))
            copies.push_back(entry.path());
    }
    for (const auto& copy : copies) fs::remove_all(copy, ec);
}

}  // namespace

void ModelHubClient::removeAbandonedDownloads(const std::string& keptIdentifier) {
    // The parent of a model's metadata folder holds one folder per model download.
    fs::path downloads = model_store::metadataFolder(storeRoot_, keptIdentifier).parent_path();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(downloads, ec)) {
        const fs::path& folder = entry.path();
        if (folder.filename() == keptIdentifier || entry.is_symlink(ec) || !entry.is_directory(ec))
            continue;
        // A download that runs (here or in another Plumo) holds its lock: leave it be.
        int fd = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            continue;
        // A non-blocking try: a folder whose lock is held is skipped at once instead of waiting
        // for that download.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        std::vector<fs::path> leftovers;
        for (const auto& item : fs::directory_iterator(folder, ec)) {
            auto name = item.path().filename().string();
            // Only download leftovers go; the lock file and any damaged copies stay.
            if (name == "staging" || name.ends_with(".incomplete") || name.ends_with(".metadata"))
                leftovers.push_back(item.path());
        }
        for (const auto& leftover : leftovers) {
            std::error_code ignored;
            fs::remove_all(leftover, ignored);
        }
        ::close(fd);
    }
}

void ModelHubClient::modelLoaded(const std::string& identifier) {
    // An identifier that names no repository is ignored.
    if (repositoryFor(identifier).empty())
        return;
    removeDamagedCopies(model_store::metadataFolder(storeRoot_, identifier));
}

Result<fs::path> ModelHubClient::downloadAgain(const std::string& identifier, const fs::path& folder,
                                               const DownloadProgress& progress) {
    if (repositoryFor(identifier).empty())
        return downloadError(DownloadFailure::other, "\"" + identifier + "\" is not a valid model name.");
    fs::path modelFolder = model_store::modelFolder(storeRoot_, identifier);
    std::error_code ec;
    // equivalent() fails unless both paths exist and are the same folder, so a missing model
    // folder is also refused.
    if (!fs::equivalent(folder, modelFolder, ec))
        return Error::make("The model folder " + folder.string() + " is not a download.");
    auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    fs::path metadataFolder = model_store::metadataFolder(storeRoot_, identifier);
    // The copy about to be set aside replaces any earlier one.
    removeDamagedCopies(metadataFolder);
    fs::path aside = metadataFolder / ("damaged-" + std::to_string(stamp));
    // Appends -1, -2 and so on while a folder of that name still exists, e.g.
    // damaged-1700000000-1.
    for (int n = 1; fs::exists(aside, ec); ++n)
        aside = metadataFolder / ("damaged-" + std::to_string(stamp) + "-" + std::to_string(n));
    fs::create_directories(metadataFolder, ec);
    // With the model folder gone, fetch no longer returns it early and fetches every file again.
    fs::rename(modelFolder, aside, ec);
    if (ec)
        return Error::make("Couldn't set the damaged model aside: " + ec.message() + ".");
    systemLog("[Plumo] The model " + identifier + " could not be loaded; kept it as " + aside.string() +
              " and downloading it again.");
    return download(identifier, progress);
}

namespace {

// Tells how much of a model has arrived: at most ten times a second while a file
// comes in (curl hands a body over a few kilobytes at a time), and whenever a file
// begins or ends; never the same amount twice.
class ProgressReport {
  public:
    // Keeps a reference to the caller's callback, which must outlive the report.
    explicit ProgressReport(const DownloadProgress& progress) : progress_(progress) {}

    // A file that is on disk whole: what it holds counts from now on.
    void fileDone(std::uint64_t size) {
        done_ += size;
        report({done_, total_}, true);
    }
    // `bytes` of the file coming in; with `last` (no file after it is still to fetch)
    // and its size announced, the whole model's size is known.
    void fileProgress(std::uint64_t bytes, std::optional<std::uint64_t> size, bool last) {
        // With 200 MB of files done and the last file announcing 150 MB, the total becomes 350 MB.
        if (last && size)
            total_ = done_ + *size;
        // A file's first call, with zero bytes, is reported at once; later ones are throttled.
        report({done_ + bytes, total_}, bytes == 0);
    }
    void finished() { report({done_, done_}, true); }

  private:
    // Skips an amount equal to the last one reported, and within 100 ms of the last report
    // anything not marked now.
    void report(const DownloadAmount& amount, bool now) {
        if (!progress_ || amount == last_)
            return;
        const auto time = std::chrono::steady_clock::now();
        if (!now && time - lastTime_ < std::chrono::milliseconds(100))
            return;
        last_ = amount;
        lastTime_ = time;
        progress_(amount);
    }

    const DownloadProgress& progress_;
    std::uint64_t done_ = 0;
    std::optional<std::uint64_t> total_;
    std::optional<DownloadAmount> last_;
    std::chrono::steady_clock::time_point lastTime_{};
};

}  // namespace

namespace {

// A file-system failure of the download; a full disk is told as such.
Error storeError(std::string what, const std::error_code& ec) {
    // ENOSPC or a quota overrun becomes the diskFull kind with a readable hint; the system text
    // goes along as detail.
    if (ec == std::errc::no_space_on_device || ec.value() == EDQUOT)
        return downloadError(DownloadFailure::diskFull,
                             what + ": the disk is full. Free some space and try again.", ec.message());
    return downloadError(DownloadFailure::other, what + ": " + ec.message() + ".");
}

}  // namespace

Result<fs::path> ModelHubClient::download(const std::string& identifier, const DownloadProgress& progress) {
    auto result = fetch(identifier, progress);
    if (!result) {
        // What the network library said stays out of the message, but not out of the log.
        if (!result.error().debugText.empty())
            systemLog("[Plumo] Model download of " + identifier + " failed: " + result.error().debugText);
        return result;
    }
    removeAbandonedDownloads(identifier);
    return result;
}

Result<fs::path> ModelHubClient::fetch(const std::string& identifier, const DownloadProgress& progress) {
    std::string repository = repositoryFor(identifier);
    if (repository.empty())
        return downloadError(DownloadFailure::other, "\"" + identifier + "\" is not a valid model name.");
    fs::path modelFolder = model_store::modelFolder(storeRoot_, identifier);
    std::error_code ec;
    // A model folder that already exists is returned without any network use.
    if (fs::is_directory(modelFolder, ec))
        return modelFolder;

    fs::path metadataFolder = model_store::metadataFolder(storeRoot_, identifier);
    fs::path staging = metadataFolder / "staging";
    fs::create_directories(staging, ec);
    if (ec)
        return storeError("Couldn't create the model folder", ec);
    // Waits while another thread or process downloads the same model; the folder is checked again
    // afterwards because that download may have completed it.
    FolderLock lock(metadataFolder / "lock");
    if (!lock.held())
        return downloadError(DownloadFailure::other, "Couldn't lock the model folder for the download.");
    if (fs::is_directory(modelFolder, ec))
        return modelFolder;  // another download just finished it

    // A curl handle used only for escaping path segments.
    std::unique_ptr<CURL, CurlDeleter> escaper(curl_easy_init());
    if (!escaper)
        return downloadError(DownloadFailure::other, "Couldn't start the download.");
    auto slash = repository.find('/');
    std::string repositoryUrl = options_.endpoint + "/" +
                                escaped(escaper.get(), repository.substr(0, slash)) + "/" +
                                escaped(escaper.get(), repository.substr(slash + 1)) + "/resolve/main/";

    // Files an interrupted download already finished count as arrived.
    ProgressReport report(progress);
    // Index of the last file not yet staged; only its progress carries the model total.
    std::size_t lastToFetch = 0;
    for (std::size_t i = 0; i < options_.files.size(); ++i) {
        const std::string& name = options_.files[i].name;
        if (!isSafeFileName(name))
            return downloadError(DownloadFailure::other, "\"" + name + "\" is not a valid file name.");
        // Files already in staging count as done before any transfer starts.
        if (auto size = fs::file_size(staging / name, ec); !ec)
            report.fileDone(size);
        else
            lastToFetch = i;
    }

    for (std::size_t i = 0; i < options_.files.size(); ++i) {
        const File& file = options_.files[i];
        fs::path done = staging / file.name;
        if (fs::exists(done, ec))
            continue;
        fs::path partial = metadataFolder / (file.name + ".incomplete");
        fs::path metadata = metadataFolder / (file.name + ".metadata");
        std::string url = repositoryUrl + escaped(escaper.get(), file.name);
        // A partial copy that turns out not to fit gets one fresh start; a body that ended
        // before the file was known to be whole is asked for again from where it stopped.
        Outcome outcome = Outcome::restart;
        // At most three attempts per file, each with a new FileTransfer. restart deletes the
        // partial copy and its metadata before the next try; resume keeps them for a range
        // request.
        for (int attempt = 0; attempt < 3 && (outcome == Outcome::restart || outcome == Outcome::resume);
             ++attempt) {
            FileTransfer transfer(file, repository, partial, metadata);
            outcome =
                transfer.run(url, options_, [&](std::uint64_t bytes, std::optional<std::uint64_t> size) {
                    report.fileProgress(bytes, size, i == lastToFetch);
                });
            // failed returns at once; restart or resume after the third attempt also returns that
            // attempt's error.
            if (outcome == Outcome::failed ||
                (outcome != Outcome::complete && outcome != Outcome::missing && attempt == 2))
                return transfer.error();
            if (outcome == Outcome::restart) {
                removeQuietly(partial);
                removeQuietly(metadata);
            }
        }
        // missing leaves nothing to stage for this file.
        if (outcome == Outcome::missing)
            continue;
        fs::rename(partial, done, ec);
        if (ec)
            return storeError("Couldn't save " + file.name, ec);
        report.fileDone(fs::file_size(done, ec));
    }
    report.finished();

    // Syncs staging so its files are on disk before the rename makes the model visible.
    syncPath(staging);
    fs::rename(staging, modelFolder, ec);
    if (ec) {
        // If the rename failed but a model folder now exists, that folder is returned.
        if (fs::is_directory(modelFolder))
            return modelFolder;
        return storeError("Couldn't move the downloaded model into place", ec);
    }
    // Syncs the store root so the rename itself is written out.
    syncPath(storeRoot_);
    return modelFolder;
}

}  // namespace plumo

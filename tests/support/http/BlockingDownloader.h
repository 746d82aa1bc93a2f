#pragma once

#include "speech/hub/ModelDownloader.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

namespace plumo::test {

// A model download that holds until the test releases it, as a multi-gigabyte
// download would, then answers with a prepared folder.
class BlockingDownloader final : public ModelDownloader {
  public:
    explicit BlockingDownloader(std::filesystem::path folder) : folder_(std::move(folder)) {}

    Result<std::filesystem::path> download(const std::string&, const DownloadProgress&) override {
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return folder_;
    }
    // Whether a download has begun, waiting up to ten seconds for one.
    bool waitUntilStarted() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Releases the download when it goes out of scope: declared after the factory,
    // it lets a failing test end instead of waiting for ever in the factory's destructor.
    struct ReleaseOnExit {
        BlockingDownloader& downloader;
        ~ReleaseOnExit() { downloader.release(); }
    };

  private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false, released_ = false;
};

}  // namespace plumo::test

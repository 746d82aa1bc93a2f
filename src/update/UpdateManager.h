#pragma once

#include "platform/Error.h"
#include "platform/Observable.h"
#include "platform/Scheduler.h"
#include "platform/Task.h"

#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;

namespace plumo {

// What a check learned about the newest version.
struct UpdateInfo {
    std::string latestVersion;
    QUrl downloadURL;
    std::optional<std::string> releaseNotes;
    bool operator==(const UpdateInfo&) const = default;
};

struct UpdateStatus {
    enum class Kind { unknown, checking, upToDate, updateAvailable, failed };
    Kind kind = Kind::unknown;
    std::optional<UpdateInfo> info;  // updateAvailable only
    std::string message;             // failed only

    static UpdateStatus unknown() { return {}; }
    static UpdateStatus checking() { return {Kind::checking, std::nullopt, {}}; }
    static UpdateStatus upToDate() { return {Kind::upToDate, std::nullopt, {}}; }
    static UpdateStatus updateAvailable(UpdateInfo info) { return {Kind::updateAvailable, std::move(info), {}}; }
    static UpdateStatus failed(std::string message) { return {Kind::failed, std::nullopt, std::move(message)}; }
    bool operator==(const UpdateStatus&) const = default;
};

// Checks the update server at launch, every 12 hours and on request; never two
// checks at once. Main thread only.
class UpdateManager final : public ObservableObject, public std::enable_shared_from_this<UpdateManager> {
public:
    // Opens a URL with the user's default handler.
    using UrlOpener = std::function<void(const QUrl&)>;

    UpdateManager(Scheduler& scheduler, QNetworkAccessManager& network, UrlOpener openUrl);
    ~UpdateManager();

    Published<UpdateStatus> status;
    // Wall-clock time of the end of the last finished check.
    Published<std::optional<std::chrono::system_clock::time_point>> lastCheckedAt;

    Task checkForUpdates();
    void startPeriodicChecks();
    void openDownloadPage();

    static QUrl updateBaseURL();
    static QUrl diskImageURL(const std::string& version);
    // Resolves with an UpdateInfo, no value when the server offers none, or an error.
    Async<Result<std::optional<UpdateInfo>>> fetchLatestVersion();

private:
    Scheduler& scheduler_;
    QNetworkAccessManager& network_;
    UrlOpener openUrl_;
    std::unique_ptr<RepeatingTimer> timer_;
    bool isChecking_ = false;
};

}  // namespace plumo

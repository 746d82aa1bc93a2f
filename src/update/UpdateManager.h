#pragma once

#include "platform/Error.h"
#include "platform/Lifetime.h"
#include "platform/Observable.h"
#include "platform/Scheduler.h"
#include "platform/Task.h"
#include "platform/UrlOpener.h"
#include "update/Version.h"

#include <QPointer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QNetworkAccessManager;
class QNetworkReply;

namespace plumo {

// What a check learned about the newest version.
struct UpdateInfo {
    std::string latestVersion;
    QUrl downloadURL;
    std::optional<std::string> releaseNotes;
    bool operator==(const UpdateInfo&) const = default;
};

struct UpdateStatus {
    // checksOff: the build names no update server, so no check is ever made.
    enum class Kind { unknown, checking, upToDate, updateAvailable, failed, checksOff };
    Kind kind = Kind::unknown;
    std::optional<UpdateInfo> info;  // updateAvailable only
    std::string message;             // failed only

    static UpdateStatus unknown() { return {}; }
    static UpdateStatus checking() { return {Kind::checking, std::nullopt, {}}; }
    static UpdateStatus upToDate() { return {Kind::upToDate, std::nullopt, {}}; }
    static UpdateStatus updateAvailable(UpdateInfo info) {
        return {Kind::updateAvailable, std::move(info), {}};
    }
    static UpdateStatus failed(std::string message) {
        return {Kind::failed, std::nullopt, std::move(message)};
    }
    static UpdateStatus checksOff() { return {Kind::checksOff, std::nullopt, {}}; }
    bool operator==(const UpdateStatus&) const = default;
};

// A failure that the update checker itself finds in a reply. The kind decides the
// prefix of the text the user sees.
struct UpdateError {
    enum class Kind { network, server };
    Kind kind = Kind::server;
    std::string message;

    static UpdateError network(std::string message) { return {Kind::network, std::move(message)}; }
    static UpdateError server(std::string message) { return {Kind::server, std::move(message)}; }
    // "Couldn't reach the update server: ..." or "Update server error: ...".
    std::string errorDescription() const;
    // As a platform error (domain "UpdateError") whose description is errorDescription().
    Error toError() const;
    bool operator==(const UpdateError&) const = default;
};

// Checks the update server at launch, every 12 hours and on request; never two
// checks at once. Main thread only: the network access manager must live there too.
class UpdateManager final : public ObservableObject, public std::enable_shared_from_this<UpdateManager> {
  public:
    using UrlOpener = plumo::UrlOpener;

    static constexpr Milliseconds checkInterval = std::chrono::hours(12);
    static constexpr Milliseconds defaultRequestTimeout = std::chrono::seconds(15);
    // A larger reply is refused as malformed without being read whole.
    static constexpr qint64 maxResponseBytes = 1024 * 1024;

    struct Options {
        // A request that receives nothing for this long fails.
        Milliseconds requestTimeout = defaultRequestTimeout;
        // The version that a server version is compared with.
        std::string runningVersion = currentAppVersion();
    };

    // An empty opener opens URLs with QDesktopServices.
    UpdateManager(Scheduler& scheduler, QNetworkAccessManager& network, UrlOpener openUrl = {});
    UpdateManager(Scheduler& scheduler, QNetworkAccessManager& network, UrlOpener openUrl, Options options);
    ~UpdateManager();

    Published<UpdateStatus> status;
    // Wall-clock time of the end of the last finished check.
    Published<std::optional<std::chrono::system_clock::time_point>> lastCheckedAt;

    Task checkForUpdates();
    // Replaces any running timer by one that first fires 12 hours from now.
    void startPeriodicChecks();
    // False when the page could not be opened.
    bool openDownloadPage();

    // PLUMO_UPDATE_BASE_URL, else the build's PlumoUpdateBaseURL, else the built-in
    // address; worked out afresh at every call.
    static QUrl updateBaseURL();
    // False when neither the environment nor the build names a server and the built-in
    // address is the placeholder (a name under ".invalid", which never resolves): such a
    // build makes no request at all.
    static bool updateServerNamed();
    // The base address with the one path component "Plumo-<normalized version>.tar.gz".
    static QUrl releaseFileURL(const std::string& version);
    // Resolves with an UpdateInfo, no value when the server offers none, or an error.
    Async<Result<std::optional<UpdateInfo>>> fetchLatestVersion();
    // The reply body of the version endpoint, decoded strictly.
    static Result<std::optional<UpdateInfo>> decodeVersionResponse(std::string_view body);

  private:
    Scheduler& scheduler_;
    QNetworkAccessManager& network_;
    UrlOpener openUrl_;
    Options options_;
    std::unique_ptr<RepeatingTimer> timer_;
    bool isChecking_ = false;
    // Expires with the manager: work that outlives it (a timer task, a reply) checks it first.
    Lifetime<UpdateManager> lifetime_{this};
    // The request under way, aborted when the manager goes so that the waiting check ends.
    QPointer<QNetworkReply> inFlight_;
};

}  // namespace plumo

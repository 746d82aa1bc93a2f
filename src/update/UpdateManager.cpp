#include "update/UpdateManager.h"

#include <QNetworkAccessManager>

namespace plumo {

UpdateManager::UpdateManager(Scheduler& scheduler, QNetworkAccessManager& network, UrlOpener openUrl)
    : status(*this, UpdateStatus::unknown()),
      lastCheckedAt(*this, std::nullopt),
      scheduler_(scheduler),
      network_(network),
      openUrl_(std::move(openUrl)) {}

UpdateManager::~UpdateManager() = default;

Task UpdateManager::checkForUpdates() { co_return; }
void UpdateManager::startPeriodicChecks() {}
void UpdateManager::openDownloadPage() {}
QUrl UpdateManager::updateBaseURL() { return {}; }
QUrl UpdateManager::diskImageURL(const std::string&) { return {}; }
Async<Result<std::optional<UpdateInfo>>> UpdateManager::fetchLatestVersion() {
    return Async<Result<std::optional<UpdateInfo>>>::ready(scheduler_, std::optional<UpdateInfo>{});
}

}  // namespace plumo

#include "update/UpdateManager.h"

#include "platform/BuildSettings.h"

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <yyjson.h>
#include <cstdlib>

namespace plumo {
namespace {

// A text that names a URL, or none for an empty text or one that is no URL.
std::optional<QUrl> parsedURL(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty())
        return std::nullopt;
    return url;
}

// `url` with `encodedPath` appended after exactly one "/".
QUrl appendingPath(QUrl url, const QString& encodedPath) {
    QString path = url.path(QUrl::FullyEncoded);
    if (!path.endsWith(u'/'))
        path += u'/';
    url.setPath(path + encodedPath, QUrl::TolerantMode);
    return url;
}

Error malformedResponse() {
    return UpdateError::server("Malformed response.").toError();
}

// Errors that Qt reports for the transfer itself rather than for the HTTP status it received.
bool isTransportError(QNetworkReply::NetworkError error) {
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

// What the reply of one version request amounts to.
struct ReplyState {
    QByteArray body;
    bool tooLarge = false;
};

Result<std::optional<UpdateInfo>> interpretReply(QNetworkReply& reply, const ReplyState& state) {
    QVariant statusAttribute = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    QNetworkReply::NetworkError error = reply.error();
    if (!state.tooLarge &&
        (isTransportError(error) || (error != QNetworkReply::NoError && !statusAttribute.isValid()))) {
        bool timedOut =
            error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError;
        Error transport =
            Error::make(timedOut ? "The request timed out." : reply.errorString().toStdString());
        transport.domain = "QNetworkReply";
        transport.code = error;
        return transport;
    }
    if (!statusAttribute.isValid())
        return UpdateError::network("Unexpected response.").toError();
    int status = statusAttribute.toInt();
    if (status < 200 || status > 299)
        return UpdateError::server("HTTP " + std::to_string(status)).toError();
    if (state.tooLarge)
        return malformedResponse();
    return UpdateManager::decodeVersionResponse(std::string_view(state.body.constData(), state.body.size()));
}

}  // namespace

std::string UpdateError::errorDescription() const {
    return (kind == Kind::network ? "Couldn't reach the update server: " : "Update server error: ") + message;
}

Error UpdateError::toError() const {
    return Error{errorDescription(), "UpdateError", kind == Kind::network ? 0 : 1, {}};
}

UpdateManager::UpdateManager(Scheduler& scheduler, QNetworkAccessManager& network, UrlOpener openUrl)
    : UpdateManager(scheduler, network, std::move(openUrl), Options{}) {}

UpdateManager::UpdateManager(Scheduler& scheduler, QNetworkAccessManager& network, UrlOpener openUrl,
                             Options options)
    : status(*this, UpdateStatus::unknown()),
      lastCheckedAt(*this, std::nullopt),
      scheduler_(scheduler),
      network_(network),
      openUrl_(std::move(openUrl)),
      options_(std::move(options)) {
    if (!openUrl_)
        openUrl_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

UpdateManager::~UpdateManager() {
    if (timer_)
        timer_->invalidate();
    // Aborting finishes the reply at once: its check resumes on a later turn, finds the
    // manager gone and ends, instead of waiting for ever.
    lifetime_.end();
    if (inFlight_)
        inFlight_->abort();
}

Task UpdateManager::checkForUpdates() {
    if (!scheduler_.isMainThread())
        co_await nextTurn(scheduler_);
    if (isChecking_)
        co_return;
    if (!updateServerNamed()) {
        status.set(UpdateStatus::checksOff());
        co_return;
    }
    isChecking_ = true;
    status.set(UpdateStatus::checking());

    const auto watch = lifetime_.watch();
    auto result = co_await fetchLatestVersion();
    if (!watch.get())
        co_return;  // the manager went away while the server answered

    lastCheckedAt.set(std::chrono::system_clock::now());
    if (!result.ok()) {
        status.set(UpdateStatus::failed(result.error().description));
    } else if (auto& info = result.value();
               info && compareVersions(info->latestVersion, options_.runningVersion) == 1) {
        status.set(UpdateStatus::updateAvailable(*info));
    } else {
        status.set(UpdateStatus::upToDate());
    }
    isChecking_ = false;
}

void UpdateManager::startPeriodicChecks() {
    assertMainThread(scheduler_);
    if (timer_)
        timer_->invalidate();
    Scheduler& scheduler = scheduler_;
    // A firing only starts a task; the task does nothing once the manager is gone.
    timer_ = scheduler_.scheduleRepeating(checkInterval, [watch = lifetime_.watch(), &scheduler] {
        scheduler.post([watch] {
            if (UpdateManager* self = watch.get())
                self->checkForUpdates();
        });
    });
}

bool UpdateManager::openDownloadPage() {
    assertMainThread(scheduler_);
    const UpdateStatus& current = status.get();
    if (current.kind == UpdateStatus::Kind::updateAvailable && current.info)
        return openUrl_(current.info->downloadURL);
    return openUrl_(updateBaseURL());
}

QUrl UpdateManager::updateBaseURL() {
    const char* environment = std::getenv("PLUMO_UPDATE_BASE_URL");
    if (auto url = parsedURL(environment ? environment : ""))
        return *url;
    if (auto url = parsedURL(build::updateBaseURL))
        return *url;
    return QUrl(QString::fromUtf8(build::builtInUpdateBaseURL));
}

bool UpdateManager::updateServerNamed() {
    const char* environment = std::getenv("PLUMO_UPDATE_BASE_URL");
    if (parsedURL(environment ? environment : "") || parsedURL(build::updateBaseURL))
        return true;
    QUrl builtIn(QString::fromUtf8(build::builtInUpdateBaseURL));
    QString host = builtIn.host().toLower();
    return !host.isEmpty() && host != u"invalid" && !host.endsWith(u".invalid");
}

QUrl UpdateManager::releaseFileURL(const std::string& version) {
    std::string fileName = "Plumo-" + normalizedVersion(version) + ".tar.gz";
    // One path component: a "/", "?" or "#" in the version stays part of the name.
    return appendingPath(updateBaseURL(),
                         QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(fileName))));
}

Async<Result<std::optional<UpdateInfo>>> UpdateManager::fetchLatestVersion() {
    // Named pieces rather than a structured binding, which lambdas cannot capture with every compiler.
    auto made = Async<Result<std::optional<UpdateInfo>>>::make(scheduler_);
    auto async = made.first;
    auto resolver = made.second;
    QUrl url = appendingPath(updateBaseURL(), QStringLiteral("api/app/version"));
    // Only HTTP answers; a local file or any other scheme is never read.
    QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https") {
        resolver.resolve(UpdateError::network("Unexpected response.").toError());
        return async;
    }

    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    request.setTransferTimeout(static_cast<int>(options_.requestTimeout.count()));
    // Never answered from a local cache: no reply is ever stored, and the network
    // manager is asked for none. (AlwaysNetwork would add "Cache-Control" and
    // "Pragma" headers the request must not carry.)
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    QNetworkReply* reply = network_.get(request);
    inFlight_ = reply;
    // Back-pressure: Qt stops reading from the socket while this much waits unread.
    reply->setReadBufferSize(64 * 1024);

    auto state = std::make_shared<ReplyState>();
    auto refuseIfTooLarge = [reply, state](qint64 size) {
        if (size <= maxResponseBytes)
            return false;
        state->tooLarge = true;
        reply->abort();
        return true;
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, state, refuseIfTooLarge] {
        QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!state->tooLarge && length.isValid())
            refuseIfTooLarge(length.toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, refuseIfTooLarge] {
        if (state->tooLarge || refuseIfTooLarge(state->body.size() + reply->bytesAvailable()))
            return;
        state->body += reply->readAll();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, state, resolver] {
        if (!state->tooLarge && reply->isOpen())
            state->body += reply->readAll();
        if (state->body.size() > maxResponseBytes)
            state->tooLarge = true;
        resolver.resolve(interpretReply(*reply, *state));
        reply->deleteLater();
    });
    return async;
}

Result<std::optional<UpdateInfo>> UpdateManager::decodeVersionResponse(std::string_view body) {
    std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)> document(yyjson_read(body.data(), body.size(), 0),
                                                                     &yyjson_doc_free);
    yyjson_val* root = document ? yyjson_doc_get_root(document.get()) : nullptr;
    if (!yyjson_is_obj(root))
        return malformedResponse();

    // A member that is missing or null counts as absent; any other type than its own
    // makes the whole reply malformed.
    auto member = [root](const char* name) {
        yyjson_val* value = yyjson_obj_get(root, name);
        return yyjson_is_null(value) ? nullptr : value;
    };
    for (const char* name : {"latestVersion", "latestBuild", "downloadURL", "releaseNotes", "releaseNotesURL",
                             "minimumOSVersion"}) {
        if (yyjson_val* value = member(name); value && !yyjson_is_str(value))
            return malformedResponse();
    }
    if (yyjson_val* value = member("updateRequired"); value && !yyjson_is_bool(value))
        return malformedResponse();

    auto text = [](yyjson_val* value) { return std::string(yyjson_get_str(value), yyjson_get_len(value)); };
    yyjson_val* latest = member("latestVersion");
    if (!latest || yyjson_get_len(latest) == 0)
        return std::optional<UpdateInfo>{};
    UpdateInfo info;
    info.latestVersion = text(latest);
    info.downloadURL = releaseFileURL(info.latestVersion);
    if (yyjson_val* notes = member("releaseNotes"))
        info.releaseNotes = text(notes);
    return std::optional<UpdateInfo>(std::move(info));
}

}  // namespace plumo

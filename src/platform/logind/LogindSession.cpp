/*
 * Follows over D-Bus whether logind counts this process's session as active. connect looks up the
 * session path by PID, subscribes to PropertiesChanged on that path, and then reads Active with a
 * blocking call; any failure logs one line and yields null. After that, propertiesChanged passes
 * either the value it carries or, when Active was only invalidated, the result of askAgain's
 * asynchronous read to set. set calls the handler only when the value really changes.
 */
#include "platform/logind/LogindSession.h"

#include "platform/Log.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <unistd.h>

namespace plumo {
namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Properties.Get on the Session interface for "Active", sent to the session's object path.
QDBusMessage activeQuestion(const QString& path) {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("Get"));
    get << kSession << QStringLiteral("Active");
    return get;
}

// The answer to activeQuestion: none when it is an error or not a Boolean.
std::optional<bool> activeFrom(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // The reply wraps the value in a D-Bus variant, which is unwrapped before its type is checked.
    const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
    if (value.metaType().id() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

}  // namespace

std::unique_ptr<LogindSession> LogindSession::connect(QDBusConnection bus, std::chrono::milliseconds timeout) {
    // QDBusConnection::call takes its timeout as an int of milliseconds.
    const int wait = static_cast<int>(timeout.count());
    auto unfollowed = [](const QString& why) {
        systemLog("[Plumo] The login session cannot be followed (" + why.toStdString() +
                  "); input devices stay open while Plumo runs.");
        // Null converts to the empty unique_ptr that connect returns.
        return nullptr;
    };
    if (!bus.isConnected())
        return unfollowed(QStringLiteral("no system bus"));
    QDBusMessage ask =
        QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
    ask << static_cast<quint32>(::getpid());
    const QDBusMessage found = bus.call(ask, QDBus::Block, wait);
    // A blocking call that runs out of time comes back as an error reply. With no error text, the
    // generic reason is logged instead.
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().isEmpty())
        return unfollowed(found.errorMessage().isEmpty() ? QStringLiteral("logind does not answer")
                                                         : found.errorMessage());
    const QString path = qvariant_cast<QDBusObjectPath>(found.arguments().first()).path();
    if (path.isEmpty())
        return unfollowed(QStringLiteral("logind named no session"));

    // The private constructor needs a plain new. Active starts as true and is overwritten once it
    // has been read.
    std::unique_ptr<LogindSession> session(new LogindSession(bus, path, true));
    // Listening first, so that no change between the question and its answer is missed.
    if (!bus.connect(kService, path, kProperties, QStringLiteral("PropertiesChanged"), session.get(),
                     SLOT(propertiesChanged(QString, QVariantMap, QStringList))))
        return unfollowed(QStringLiteral("its changes cannot be received"));
    auto active = activeFrom(bus.call(activeQuestion(path), QDBus::Block, wait));
    if (!active)
        return unfollowed(QStringLiteral("its Active property cannot be read"));
    // Assigned directly rather than through set, so that no handler is called for the first value.
    session->active_ = *active;
    return session;
}

LogindSession::LogindSession(QDBusConnection bus, QString path, bool active)
    : bus_(std::move(bus)), path_(std::move(path)), active_(active) {}

void LogindSession::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                      const QStringList& invalidated) {
    // Changes reported for other interfaces on the same path are ignored.
    if (interface != kSession)
        return;
    // A carried value takes priority over an invalidation in the same signal.
    if (auto value = changed.constFind(QStringLiteral("Active")); value != changed.constEnd()) {
        set(value->toBool());
    } else if (invalidated.contains(QStringLiteral("Active"))) {
        askAgain();
    }
}

// The change was announced without its value: asked for, without waiting on it.
void LogindSession::askAgain() {
    // The watcher is a child of the session, so it is deleted with it. The lambda uses `this` as
    // its context, so it does not run after the session is gone.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(activeQuestion(path_)), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        // The watcher is deleted only after its signal returns. A failed or non-Boolean reply
        // leaves active_ as it was.
        w->deleteLater();
        if (auto active = activeFrom(w->reply()))
            set(*active);
    });
}

void LogindSession::set(bool active) {
    // Repeats of the current value are dropped, so the handler sees only transitions.
    if (active == active_)
        return;
    active_ = active;
    // Without a handler, only the stored value changes.
    if (handler_)
        handler_(active);
}

}  // namespace plumo

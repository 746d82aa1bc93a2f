// A stand-in for logind on a private bus, for the tests of Plumo's session
// following: org.freedesktop.login1 with GetSessionByPID on its manager, one
// session object with the Active property, and PropertiesChanged when it changes.
//
//   plumo_logind_standin <bus address> [values|invalidate|no-session]
//
// SIGUSR1 makes the session inactive, SIGUSR2 active again. "values" (the default)
// sends the new value in the signal, "invalidate" only names the property (the
// client asks again), "no-session" answers GetSessionByPID with logind's error.
// Prints "ready" once the name is owned.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

// The one session object: GetSessionByPID hands out this path, and PropertiesChanged is sent from
// it.
const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// A socket pair used as a self-pipe: the signal handler writes one byte into end 0, and the event
// loop reads it from end 1.
int signalPipe[2];

// Registered with SubPath, so it receives every call to /org/freedesktop/login1 and the paths
// below it, the manager and the session alike.
class Login1 final : public QDBusVirtualObject {
  public:
    explicit Login1(bool withSession) : withSession_(withSession) {}
    bool active = true;

    QString introspect(const QString&) const override { return {}; }

    // Every message is answered and true returned, with UnknownMethod for anything not served, so
    // no caller waits for a reply that never comes.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        // GetSessionByPID is matched by interface and member only, and its PID argument is not
        // looked at.
        if (message.interface() == QStringLiteral("org.freedesktop.login1.Manager") &&
            member == QStringLiteral("GetSessionByPID")) {
            connection.send(
                withSession_
                    ? message.createReply(QVariant::fromValue(QDBusObjectPath(kSessionPath)))
                    : message.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                                               QStringLiteral("PID does not belong to any known session")));
            return true;
        }
        if (message.path() == kSessionPath && message.interface() == kProperties &&
            member == QStringLiteral("Get") && message.arguments().value(1).toString() == "Active") {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(active))));
            return true;
        }
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
        return true;
    }

  private:
    bool withSession_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString mode = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("values");
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("standin"));
    // Only "no-session" takes the session away; any mode other than "invalidate" sends values.
    Login1 login1(mode != QStringLiteral("no-session"));
    // The object is registered before the name is owned, and "ready" is printed only after both,
    // so a client that saw "ready" finds its calls served.
    if (!bus.isConnected() ||
        !bus.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &login1,
                                   QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
        std::fprintf(stderr, "could not serve on the bus\n");
        return 1;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    struct sigaction action {};
    // The lambda captures nothing, so it converts to the plain handler pointer sigaction takes,
    // and it does nothing but a write, which a signal handler may call.
    action.sa_handler = [](int number) {
        const char c = number == SIGUSR1 ? '0' : '1';
        (void)::write(signalPipe[0], &c, 1);
    };
    ::sigaction(SIGUSR1, &action, nullptr);
    ::sigaction(SIGUSR2, &action, nullptr);
    QSocketNotifier notifier(signalPipe[1], QSocketNotifier::Read);
    // Runs on the event loop for each byte, so the D-Bus work happens outside the signal handler.
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char c = 0;
        if (::read(signalPipe[1], &c, 1) != 1)
            return;
        login1.active = c == '1';
        QDBusMessage changed =
            QDBusMessage::createSignal(kSessionPath, kProperties, QStringLiteral("PropertiesChanged"));
        QVariantMap values;
        QStringList invalidated;
        if (mode == QStringLiteral("invalidate"))
            invalidated << QStringLiteral("Active");
        else
            values.insert(QStringLiteral("Active"), login1.active);
        // PropertiesChanged carries the interface, a map of new values and a list of invalidated
        // names; the mode leaves one of the two empty.
        changed << kSessionInterface << values << invalidated;
        bus.send(changed);
        // LogindStandIn::setActive counts these lines to know the signal went out.
        std::printf("active %d\n", login1.active ? 1 : 0);
        std::fflush(stdout);
    });

    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

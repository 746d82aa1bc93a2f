#include "app/InstanceActivation.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plumo {

namespace {

constexpr QByteArrayView activateRequest = "activate\n";
constexpr QByteArrayView activatedAnswer = "ok\n";
// A peer that connects and says nothing is dropped after this long.
constexpr int idlePeerMs = 5000;

QString socketName(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// Whether the connected peer runs as the same user as this process.
bool peerIsSameUser(const QLocalSocket& socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const auto fd = static_cast<int>(socket.socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return false;
    return credentials.uid == ::geteuid();
}

// A folder only this user can enter and that is this user's own.
bool isPrivateFolder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

ActivationServer::ActivationServer(std::function<void()> onActivate) : onActivate_(std::move(onActivate)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&server_, &QLocalServer::newConnection, this, [this] { acceptPending(); });
}

ActivationServer::~ActivationServer() {
    server_.close();
}

bool ActivationServer::listen(const std::filesystem::path& socketPath, std::string* error) {
    const QString name = socketName(socketPath);
    if (server_.listen(name))
        return true;
    if (server_.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(name);
        if (server_.listen(name))
            return true;
    }
    if (error)
        *error = server_.errorString().toStdString();
    return false;
}

void ActivationServer::acceptPending() {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
        QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        if (!peerIsSameUser(*peer)) {
            peer->abort();
            peer->deleteLater();
            continue;
        }
        QTimer::singleShot(idlePeerMs, peer, [peer] { peer->abort(); });
        QObject::connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            if (!peer->canReadLine()) {
                // A request is one short line; anything longer is not one.
                if (peer->bytesAvailable() > activateRequest.size())
                    peer->abort();
                return;
            }
            const QByteArray line = peer->readLine(activateRequest.size() + 1);
            if (line != activateRequest) {
                peer->abort();
                return;
            }
            peer->write(activatedAnswer.data(), activatedAnswer.size());
            peer->flush();
            peer->disconnectFromServer();
            if (onActivate_)
                onActivate_();
        });
    }
}

bool requestActivation(const std::filesystem::path& socketPath, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    // The running Plumo takes the lock a moment before it listens: a start in
    // between finds no server yet and tries again until the time is up.
    for (;;) {
        socket.connectToServer(socketName(socketPath));
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime())))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    socket.write(activateRequest.data(), activateRequest.size());
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
        return false;
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    return socket.readLine(activatedAnswer.size() + 1) == activatedAnswer;
}

std::filesystem::path activationSocketLocation(const std::filesystem::path& lockFile) {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const std::filesystem::path folder(runtime.toStdString());
        if (folder.is_absolute() && isPrivateFolder(folder)) {
            // Keyed by the lock file, so that runs with other settings folders do not meet.
            const QByteArray key = QCryptographicHash::hash(QByteArray::fromStdString(lockFile.string()),
                                                            QCryptographicHash::Sha256)
                                       .toHex()
                                       .left(12);
            return folder / ("plumo-" + key.toStdString() + ".socket");
        }
    }
    return lockFile.parent_path() / "plumo.socket";
}

}  // namespace plumo

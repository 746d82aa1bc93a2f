// One Plumo per user: the lock, and the local socket through which a second
// start asks the running one to show its window.

#include "app/InstanceActivation.h"
#include "app/SingleInstanceLock.h"

#include "AppTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace plumo {
namespace {

using Outcome = LockAcquisition::Outcome;

// Three outcomes of acquire are told apart here: acquired carries a lock object, heldByAnother
// carries none, and failed carries none but gives a reason string taken from the system error.
TEST(SingleInstanceLock, AnotherHolderIsToldApartFromALockFileThatCannotBeMade) {
    test::TempDir dir;
    // Neither the config folder nor the plumo folder exists yet, so acquire must make both before
    // it can create the lock file.
    const auto lockFile = dir / "config" / "plumo" / "plumo.lock";
    auto first = SingleInstanceLock::acquire(lockFile);
    ASSERT_EQ(first.outcome, Outcome::acquired);
    ASSERT_TRUE(first.lock.has_value());
    EXPECT_TRUE(std::filesystem::exists(lockFile)) << "the folders are made";

    // flock locks belong to the open file: a second open is refused as another holder would be.
    const auto second = SingleInstanceLock::acquire(lockFile);
    EXPECT_EQ(second.outcome, Outcome::heldByAnother);
    EXPECT_FALSE(second.lock.has_value());

    // Once the holder is gone, the lock is free again.
    first.lock.reset();
    // Resetting the optional destroys the lock object, and that releases the lock. The same path
    // can then be acquired again by this process.
    EXPECT_EQ(SingleInstanceLock::acquire(lockFile).outcome, Outcome::acquired);

    // Each case makes creation fail in its own way. The reason strings are the system's standard
    // error texts for ENOTDIR and EISDIR.
    const struct {
        const char* what;
        std::filesystem::path lockFile;
        const char* reason;
    } failures[] = {
        {"a file where the folder should be", dir / "file" / "plumo" / "plumo.lock", "Not a directory"},
        {"a folder where the lock file should be", dir / "folder-lock", "Is a directory"},
    };
    // A plain file named "file" blocks the creation of "file/plumo". A folder at "folder-lock"
    // cannot be opened as the lock file.
    test::writeFile(dir / "file", "x");
    std::filesystem::create_directories(dir / "folder-lock");
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        const auto failed = SingleInstanceLock::acquire(f.lockFile);
        EXPECT_EQ(failed.outcome, Outcome::failed);
        EXPECT_EQ(failed.reason, f.reason);
        // The message must name the path and the reason, and must not read like the heldByAnother
        // case. A user whose lock file could not be made is then not told that another copy is
        // running.
        const std::string message = SingleInstanceLock::failureMessage(failed);
        EXPECT_NE(message.find(f.lockFile.string()), std::string::npos) << message;
        EXPECT_NE(message.find(f.reason), std::string::npos) << message;
        EXPECT_EQ(message.find("already running"), std::string::npos) << message;
    }
}

// The server runs on this (main) thread; a second start's request waits on another.
struct Activation {
    // Members are built in declaration order, so dir has to come before socket, whose path is
    // built from it.
    test::TempDir dir;
    std::filesystem::path socket = dir / "plumo.socket";
    int activations = 0;
    // The callback runs on this thread for each request the server accepts. activations counts
    // those calls.
    ActivationServer server{[this] { ++activations; }};

    Activation() { test::application(); }

    // requestActivation blocks, so it runs on another thread while this one spins the event loop.
    // Without that loop the server would never answer, and the request would time out.
    bool request(int timeoutMs = 3000) {
        auto answer = std::async(std::launch::async,
                                 [this, timeoutMs] { return requestActivation(socket, timeoutMs); });
        test::processEventsUntil(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return answer.get();
    }

    // Sends `bytes` as a peer would and says whether the server answered anything.
    bool sendRaw(const QByteArray& bytes) {
        auto answered = std::async(std::launch::async, [this, bytes] {
            QLocalSocket peer;
            peer.connectToServer(QString::fromStdString(socket.string()));
            if (!peer.waitForConnected(2000))
                return false;
            peer.write(bytes);
            peer.waitForBytesWritten(1000);
            // This is true only if the server wrote something back within a second. A peer that is
            // dropped unanswered gets false.
            return peer.waitForReadyRead(1000) && peer.bytesAvailable() > 0;
        });
        test::processEventsUntil(
            [&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return answered.get();
    }
};

TEST(InstanceActivation, ASecondStartReachesTheRunningOneThroughAUserOnlySocket) {
    Activation a;
    // Nothing is at the socket path before listen. The short timeout keeps this failing request
    // brief.
    EXPECT_FALSE(a.request(300)) << "nobody listens";
    std::string error;
    ASSERT_TRUE(a.server.listen(a.socket, &error)) << error;

    struct stat info {};
    ASSERT_EQ(::stat(a.socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // No group or other permission bits may be set on the socket file.
    EXPECT_EQ(info.st_mode & (S_IRWXG | S_IRWXO), 0u) << "only the user may connect";

    EXPECT_TRUE(a.request());
    EXPECT_EQ(a.activations, 1);
    // A second request counts again, which shows the server keeps listening after it answers.
    EXPECT_TRUE(a.request());
    EXPECT_EQ(a.activations, 2);
}

TEST(InstanceActivation, AStartJustAfterTheLockWasTakenWaitsForTheServer) {
    Activation a;
    // The request starts before listen, so it has to keep retrying until the server appears rather
    // than fail at once.
    auto answer = std::async(std::launch::async, [&a] { return requestActivation(a.socket, 3000); });
    // This spins the loop for the full 300 ms, so the request is already waiting when the server
    // comes up.
    test::processEventsUntil([] { return false; }, 300);
    ASSERT_TRUE(a.server.listen(a.socket));
    test::processEventsUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(a.activations, 1);
}

TEST(InstanceActivation, AnythingButTheOneRequestLineIsDroppedUnanswered) {
    Activation a;
    ASSERT_TRUE(a.server.listen(a.socket));
    // The cases are an unknown word, "activate" without a newline, 4096 bytes with no newline,
    // extra words, and an empty line.
    for (const QByteArray& bytes : {QByteArray("quit\n"), QByteArray("activate"), QByteArray(4096, 'a'),
                                    QByteArray("activate now\n"), QByteArray("\n")}) {
        SCOPED_TRACE(bytes.left(20).toStdString());
        EXPECT_FALSE(a.sendRaw(bytes));
    }
    EXPECT_EQ(a.activations, 0);
    // After all the bad peers, a proper request still gets an answer.
    EXPECT_TRUE(a.request()) << "the server still answers";
}

TEST(InstanceActivation, ASocketLeftByARunThatEndedIsReplaced) {
    Activation a;
    // A bound socket whose process went away: the file stays, nobody listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most size minus one bytes into the zeroed address keeps a terminating zero byte.
    std::strncpy(address.sun_path, a.socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(a.socket));

    std::string error;
    // listen must replace the leftover file rather than fail because the address is in use.
    ASSERT_TRUE(a.server.listen(a.socket, &error)) << error;
    EXPECT_TRUE(a.request());
    EXPECT_EQ(a.activations, 1);
}

TEST(InstanceActivation, TheSocketGoesInThePrivateRuntimeFolderElseBesideTheLock) {
    test::TempDir dir;
    const auto lockFile = dir / "config" / "plumo" / "plumo.lock";
    const auto privateRuntime = dir / "runtime";
    const auto openRuntime = dir / "open-runtime";
    std::filesystem::create_directories(privateRuntime);
    std::filesystem::create_directories(openRuntime);
    // owner_all alone gives mode 0700, a private folder. openRuntime also grants group and others
    // read and exec, so it does not count as private.
    std::filesystem::permissions(privateRuntime, std::filesystem::perms::owner_all);
    std::filesystem::permissions(
        openRuntime, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
    // The variable is saved and restored so that later tests see the original environment.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const bool had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");

    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(privateRuntime.string()));
    const auto inRuntime = activationSocketLocation(lockFile);
    EXPECT_EQ(inRuntime.parent_path(), privateRuntime);
    EXPECT_EQ(inRuntime.filename().string().rfind("plumo-", 0), 0u);
    // The socket name depends on the lock file's path, so two settings folders never share a
    // socket.
    EXPECT_NE(activationSocketLocation(dir / "other" / "plumo.lock"), inRuntime)
        << "another settings folder, another socket";

    for (const QByteArray& runtime :
         {QByteArray::fromStdString(openRuntime.string()), QByteArray(), QByteArray("relative/runtime")}) {
        SCOPED_TRACE(runtime.toStdString());
        qputenv("XDG_RUNTIME_DIR", runtime);
        EXPECT_EQ(activationSocketLocation(lockFile), lockFile.parent_path() / "plumo.socket");
    }

    // Only EXPECT checks lie between setting the variable and this restore, so a failing check
    // still reaches it.
    if (had)
        qputenv("XDG_RUNTIME_DIR", saved);
    else
        qunsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace plumo

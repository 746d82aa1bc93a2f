/*
 * Relays the quit signals from a process-wide handler, through a socket pair, to a Qt socket
 * notifier, so onSignal_ runs on the event loop rather than in the handler. The destructor puts
 * back the earlier handlers only if this object still owns the shared write end.
 */
#include "app/QuitSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace plumo {

namespace {

constexpr std::array quitSignals{SIGTERM, SIGINT, SIGHUP};

// The write end for the handler; -1 when no object is installed.
std::atomic<int> signalWriteEnd{-1};
std::array<struct sigaction, quitSignals.size()> previousActions{};

extern "C" void onQuitSignal(int signal) {
    // Only async-signal-safe calls here.
    const int savedErrno = errno;
    const int fd = signalWriteEnd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int signal)> onSignal) : onSignal_(std::move(onSignal)) {
    // A second object keeps fds_ at -1 and ok_ false, and its destructor then does nothing.
    if (signalWriteEnd.load() >= 0)
        return;  // another object has the signals
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });
    // Published before the handlers go in, so a signal that arrives at once finds a write end.
    signalWriteEnd.store(fds_[0]);

    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    // System calls the signal interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ok_ = true;
    for (std::size_t i = 0; i < quitSignals.size(); ++i) {
        if (::sigaction(quitSignals[i], &action, &previousActions[i]) != 0)
            ok_ = false;
    }
}

QuitSignals::~QuitSignals() {
    if (fds_[0] < 0)
        return;
    if (signalWriteEnd.load() == fds_[0]) {
        for (std::size_t i = 0; i < quitSignals.size(); ++i)
            ::sigaction(quitSignals[i], &previousActions[i], nullptr);
        signalWriteEnd.store(-1);
    }
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void QuitSignals::drain() {
    unsigned char byte = 0;
    // The socket is non-blocking, so the loop ends when no byte is left and read returns -1;
    // several queued signals each reach onSignal_.
    while (::read(fds_[1], &byte, 1) == 1) {
        if (onSignal_)
            onSignal_(byte);
    }
}

}  // namespace plumo

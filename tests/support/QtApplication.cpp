#include "support/QtApplication.h"

#include <QEventLoop>
#include <QGuiApplication>

#include <cstdlib>
#include <string_view>
#include <thread>

namespace plumo::test {
namespace {

int argc = 1;
char programName[] = "plumo-tests";
char* argv[] = {programName, nullptr};

}  // namespace

QtApplication::QtApplication(const std::string& platform) {
    if (QCoreApplication::instance()) {
        const std::string running = QGuiApplication::platformName().toStdString();
        ok_ = running == platform;
        if (!ok_)
            error_ = "a Qt application on platform \"" + running + "\" already runs in this process";
        return;
    }
    // Options for the same platform that the test's environment gives (such as the
    // offscreen platform's screen configuration) are kept.
    const char* given = std::getenv("QT_QPA_PLATFORM");
    if (!given || !std::string_view(given).starts_with(platform + ":"))
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    // Keep Qt's theme and accessibility code away from the user's session bus
    // (and from starting one); its reader thread also leaks at exit.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumo-test-bus", 1);
    owned_ = std::make_unique<QApplication>(argc, argv);
    ok_ = QGuiApplication::platformName().toStdString() == platform;
    if (!ok_)
        error_ = "Qt started the platform \"" + QGuiApplication::platformName().toStdString() + "\"";
}

QtApplication::~QtApplication() {
    if (owned_) {
        // Deferred deletions and posted events of this application go with it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        owned_.reset();
    }
}

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    processEventsUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration * 2);
}

}  // namespace plumo::test

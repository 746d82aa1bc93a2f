#include "app/PlumoApp.h"

#include "app/AppDelegate.h"

#include "app/AssetImages.h"
#include "app/InstanceActivation.h"
#include "app/LinuxPlatform.h"
#include "app/QtPlatformChoice.h"
#include "app/QuitSignals.h"
#include "app/SingleInstanceLock.h"
#include "platform/BuildSettings.h"
#include "platform/DesktopSession.h"
#include "platform/Log.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <vector>

namespace plumo {

int PlumoApp::run(int argc, char** argv) {
    // On Wayland, Plumo's windows go through XWayland where there is one.
    const DesktopSession session = DesktopSession::detect();
    const QtPlatformChoice platformChoice =
        QtPlatformChoice::choose(session, userChoseQtPlatform(argc, argv, std::getenv("QT_QPA_PLATFORM")));
    // QApplication keeps these for its whole life.
    static std::vector<std::string> arguments = argumentsWithPlatform(argc, argv, platformChoice);
    static std::vector<char*> argumentPointers;
    for (std::string& argument : arguments) argumentPointers.push_back(argument.data());
    argumentPointers.push_back(nullptr);
    int argumentCount = static_cast<int>(arguments.size());

    QApplication app(argumentCount, argumentPointers.data());
    if (!platformChoice.logLine.empty())
        systemLog(platformChoice.logLine);
    // The application id of the installed menu entry, icon and metadata: the tray
    // item's id and the X11 window class are the application name, the Wayland
    // app id is the desktop file name, and the desktop matches them to the entry.
    QApplication::setApplicationName(QStringLiteral("com.plumo.Plumo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Plumo"));
    QApplication::setDesktopFileName(QStringLiteral("com.plumo.Plumo"));
    QApplication::setApplicationVersion(QString::fromUtf8(build::shortVersion));
    QApplication::setQuitOnLastWindowClosed(false);
    registerAssetImages();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/plumo/images/AppIcon.svg")));

    // Two processes must never write the same settings and history files.
    const auto lockFile = SingleInstanceLock::standardLocation();
    const auto socket = activationSocketLocation(lockFile);
    auto lock = SingleInstanceLock::acquire(lockFile);
    if (lock.outcome == LockAcquisition::Outcome::failed) {
        const std::string message = SingleInstanceLock::failureMessage(lock);
        printLine(message);
        QMessageBox::critical(nullptr, QStringLiteral("Plumo"), QString::fromStdString(message));
        return 1;
    }
    if (lock.outcome == LockAcquisition::Outcome::heldByAnother) {
        // The running Plumo shows its window; this start has nothing more to do.
        if (requestActivation(socket)) {
            printLine("Plumo is already running; showing its window.");
            return 0;
        }
        printLine("Plumo is already running.");
        QMessageBox::information(nullptr, QStringLiteral("Plumo"),
                                 QStringLiteral("Plumo is already running."));
        return 0;
    }

    // Listening at once keeps short the time in which a second start finds the
    // lock taken but nobody to ask; a request before launch has finished finds
    // no delegate yet and shows nothing.
    AppDelegate* running = nullptr;
    ActivationServer activation([&running] {
        if (running)
            running->showFromAnotherStart();
    });
    if (std::string error; !activation.listen(socket, &error))
        systemLog("A second start of Plumo can't show this one's window: " + error);

    LinuxPlatform platform(session);
    AppDelegate delegate(platform.dependencies());
    running = &delegate;
    // A termination signal quits the way the menu does.
    QuitSignals quitSignals([&delegate](int) { delegate.quitApp(); });
    // Launching has finished once the event loop runs.
    QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return QApplication::exec();
}

}  // namespace plumo

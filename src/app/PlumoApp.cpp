#include "app/PlumoApp.h"

#include "app/AppDelegate.h"

#include "app/AssetImages.h"
#include "app/LinuxPlatform.h"
#include "app/SingleInstanceLock.h"
#include "platform/Log.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

namespace plumo {

int PlumoApp::run(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("plumo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Plumo"));
    QApplication::setDesktopFileName(QStringLiteral("plumo"));
    QApplication::setQuitOnLastWindowClosed(false);
    registerAssetImages();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/plumo/images/AppIcon.svg")));

    // Two processes must never write the same settings and history files.
    auto lock = SingleInstanceLock::acquire(SingleInstanceLock::standardLocation());
    if (!lock) {
        printLine("Plumo is already running.");
        QMessageBox::information(nullptr, QStringLiteral("Plumo"),
                                 QStringLiteral("Plumo is already running."));
        return 0;
    }

    LinuxPlatform platform;
    AppDelegate delegate(platform.dependencies());
    // Launching has finished once the event loop runs.
    QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return QApplication::exec();
}

}  // namespace plumo

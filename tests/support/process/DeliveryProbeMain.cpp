// Plumo's text delivery in a process of its own, on whatever Qt platform and
// session its environment names: chooses the backends as the application does,
// puts its first argument on the clipboard and serves it until ended. Reports
// "delivery:<choice>" and then "set" on standard output.

#include "app/TextDelivery.h"
#include "platform/DesktopSession.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    plumo::TextDelivery::Options options;
    options.qtPlatform = QGuiApplication::platformName().toStdString();
    plumo::TextDelivery delivery(plumo::DesktopSession::detect(), options);
    std::printf("delivery:%s\n", delivery.description().c_str());
    delivery.clipboard().setString(argv[1]);
    std::printf("set\n");
    std::fflush(stdout);
    return app.exec();
}

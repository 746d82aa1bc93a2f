#include "app/PlumoApp.h"

#include <QApplication>

namespace plumo {

int PlumoApp::run(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return QApplication::exec();
}

}  // namespace plumo

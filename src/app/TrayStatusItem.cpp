#include "app/TrayStatusItem.h"

#include <QCursor>
#include <QMenu>

namespace plumo {

TrayStatusItem::TrayStatusItem() {
    tray_.setToolTip(QStringLiteral("Plumo"));
    QObject::connect(&tray_, &QSystemTrayIcon::activated, &tray_,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (!handler_)
                             return;
                         switch (reason) {
                             case QSystemTrayIcon::Trigger:
                                 handler_(Click::left);
                                 break;
                             case QSystemTrayIcon::Context:
                                 handler_(Click::right);
                                 break;
                             default:
                                 break;  // double and middle clicks do nothing
                         }
                     });
}

TrayStatusItem::~TrayStatusItem() = default;

bool TrayStatusItem::isHosted() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayStatusItem::setImage(const QIcon& image) {
    tray_.setIcon(image);
    // Shown once it has its first image, so the panel never shows an empty slot.
    if (!tray_.isVisible())
        tray_.show();
}

void TrayStatusItem::setClickHandler(std::function<void(Click)> handler) {
    handler_ = std::move(handler);
}

QRect TrayStatusItem::geometry() const {
    return tray_.geometry();
}

void TrayStatusItem::popUpMenu(QMenu& menu) {
    const QRect item = geometry();
    // Under the item when the host says where it is, else where the pointer is.
    menu.popup(item.isEmpty() ? QCursor::pos() : item.bottomLeft());
}

}  // namespace plumo

#pragma once

#include "app/StatusItem.h"

#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

namespace plumo {

// The status item as a QSystemTrayIcon: left click = Trigger, right click =
// Context. The tray's own context-menu handling is not used, so that both
// clicks reach the delegate the same way. Every click counts, also one that
// Qt takes for the second half of a double click.
class TrayStatusItem final : public StatusItem {
  public:
    TrayStatusItem();
    ~TrayStatusItem() override;

    bool isHosted() const override;
    void setImage(const QIcon& image) override;
    void setToolTip(const QString& text) override;
    void setClickHandler(std::function<void(Click)> handler) override;
    QRect geometry() const override;
    void popUpMenu(QMenu& menu) override;

    QSystemTrayIcon& trayIcon() { return tray_; }

  private:
    void clicked(Click click);

    QSystemTrayIcon tray_;
    std::function<void(Click)> handler_;
    std::unique_ptr<QObject> doubleClickWatch_;
};

}  // namespace plumo

#include "app/TrayStatusItem.h"

#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QMouseEvent>

namespace plumo {

namespace {

// Qt's item in an X11 (XEmbed) tray is a widget of its own class. A press on it
// that follows the last press of the same button within the double-click
// interval reaches it only as a double click, never as a press: QSystemTrayIcon
// then reports DoubleClick for the left button and nothing at all for the right.
// On a tray item that second press is a click of its own (the user closed the
// menu with Esc and right-clicks again, or reopens the popup just closed), so
// the watch hands it on as one.
class DoubleClickWatch final : public QObject {
  public:
    explicit DoubleClickWatch(std::function<void(StatusItem::Click)> clicked)
        : clicked_(std::move(clicked)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonDblClick || !watched->inherits("QSystemTrayIconSys"))
            return false;
        switch (static_cast<QMouseEvent*>(event)->button()) {
            case Qt::LeftButton:
                clicked_(StatusItem::Click::left);
                return true;
            case Qt::RightButton:
                clicked_(StatusItem::Click::right);
                return true;
            default:
                return false;
        }
    }

  private:
    std::function<void(StatusItem::Click)> clicked_;
};

}  // namespace

TrayStatusItem::TrayStatusItem() {
    tray_.setToolTip(QStringLiteral("Plumo"));
    QObject::connect(&tray_, &QSystemTrayIcon::activated, &tray_,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         switch (reason) {
                             case QSystemTrayIcon::Trigger:
                                 clicked(Click::left);
                                 break;
                             case QSystemTrayIcon::Context:
                                 clicked(Click::right);
                                 break;
                             default:
                                 // Middle clicks do nothing; the X11 tray's DoubleClick is
                                 // taken by the watch below.
                                 break;
                         }
                     });
    if (QCoreApplication* app = QCoreApplication::instance()) {
        doubleClickWatch_ = std::make_unique<DoubleClickWatch>([this](Click click) { clicked(click); });
        app->installEventFilter(doubleClickWatch_.get());
    }
}

TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::clicked(Click click) {
    if (handler_)
        handler_(click);
}

bool TrayStatusItem::isHosted() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayStatusItem::setImage(const QIcon& image) {
    tray_.setIcon(image);
    // Shown once it has its first image, so the panel never shows an empty slot.
    if (!tray_.isVisible())
        tray_.show();
}

void TrayStatusItem::setToolTip(const QString& text) {
    tray_.setToolTip(text);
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

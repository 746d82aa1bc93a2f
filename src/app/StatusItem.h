#pragma once

#include <QIcon>
#include <QRect>
#include <QString>

#include <functional>

class QMenu;

namespace plumo {

// The program's item in the desktop's panel (the system tray). The delegate
// speaks to it only through this interface, so the shell can be tested
// without a tray host. Main thread.
class StatusItem {
  public:
    enum class Click { left, right };

    virtual ~StatusItem() = default;

    // Whether a tray host shows the item; without one the user cannot see it.
    virtual bool isHosted() const = 0;
    // The image shown; a null icon shows none.
    virtual void setImage(const QIcon& image) = 0;
    // The text shown when the pointer rests on the item.
    virtual void setToolTip(const QString& text) = 0;
    // Called on each left or right click of the item.
    virtual void setClickHandler(std::function<void(Click)> handler) = 0;
    // The item's place on screen; an empty rectangle when the host does not say.
    virtual QRect geometry() const = 0;
    // Shows `menu` at the item (returns at once; the menu closes by itself).
    virtual void popUpMenu(QMenu& menu) = 0;
};

}  // namespace plumo

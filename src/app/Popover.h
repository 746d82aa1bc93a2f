#pragma once

#include <QElapsedTimer>
#include <QWidget>

namespace plumo {

// The frameless popup that hosts the root view, 340 x 520, placed under the
// tray item. It closes when the user clicks anywhere else (a Qt popup).
class Popover final : public QWidget {
    Q_OBJECT
  public:
    static constexpr QSize contentSize{340, 520};

    // Takes ownership of `content`, which is shown for the popup's whole life.
    explicit Popover(QWidget* content);

    bool isShown() const { return isVisible(); }
    // Shows the popup next to `anchor` (the tray item's rectangle; when empty, the
    // pointer) and gives it the keyboard focus.
    void showRelativeTo(const QRect& anchor);
    void performClose();
    // True right after the popup closed because of a click outside it: that
    // click may be the one on the tray item, which must not reopen it.
    bool justClosedByOutsideClick() const;

    // Where a popup of `size` goes for an item at `anchor` on a screen whose free
    // area is `available`: centred under the item, above it when the item sits at
    // the bottom of the screen, and kept inside the screen.
    static QPoint placement(const QRect& anchor, QSize size, const QRect& available);

  protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QWidget* content_;
    bool closingOnRequest_ = false;
    QElapsedTimer outsideCloseClock_;
};

}  // namespace plumo

#pragma once

#include <QElapsedTimer>
#include <QPalette>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>

class QPropertyAnimation;

namespace plumo {

// The frameless popup that hosts the root view, 340 x 520, placed under the
// tray item. It closes when the user clicks anywhere else (a Qt popup). It
// fades in when it opens and out when it closes. Without a tray it is shown
// as an ordinary window instead, which stays until the user closes it.
class Popover final : public QWidget {
    Q_OBJECT
    // How far the popup has faded in, 0 to 1: the window's opacity where the
    // platform has one.
    Q_PROPERTY(qreal fadeLevel READ fadeLevel WRITE setFadeLevel)
  public:
    static constexpr QSize contentSize{340, 520};
    static constexpr int fadeInMs = 150;
    static constexpr int fadeOutMs = 120;

    // The popup is always drawn dark, like a heads-up panel, whatever the desktop's
    // theme: its glass cards and texts are made for a dark ground. Its tooltips and
    // the tray menu (where Plumo draws it) share this look.
    static QPalette darkPalette();

    // Takes ownership of `content`, which is shown for the popup's whole life.
    explicit Popover(QWidget* content);
    ~Popover() override;

    // Open, and not on its way out.
    bool isShown() const { return isVisible() && !closing_; }
    // Shows the popup next to `anchor` (the tray item's rectangle; when empty, the
    // pointer) and gives it the keyboard focus.
    void showRelativeTo(const QRect& anchor);
    // The same within `available`, the free area of the screen that holds the item.
    void showRelativeTo(const QRect& anchor, const QRect& available);
    // Shows the content as an ordinary window in the middle of the screen (or
    // raises it where the user left it), for a desktop without a tray.
    void showAsWindow();
    bool isWindowMode() const { return windowMode_; }
    // Fades out, then hides.
    void performClose();
    // True right after the popup closed because of a click outside it: that
    // click may be the one on the tray item, which must not reopen it.
    bool justClosedByOutsideClick() const;
    bool isFading() const;
    qreal fadeLevel() const { return fadeLevel_; }
    void setFadeLevel(qreal level);

    // "Quit Plumo" in the window's own footer, shown only as an ordinary window:
    // without a tray there is no tray menu to quit from.
    std::function<void()> onQuit;
    QWidget* windowFooter() const { return footer_; }
    // What the footer says: closing keeps Plumo running, and how to bring it back.
    static constexpr const char* windowFooterText =
        "Closing this window keeps Plumo running. Start Plumo again to bring it back.";

    // Called once the popup is hidden after a click outside it closed it, with
    // the click's button and place on screen (a right click on the tray item
    // then opens the menu, in the same click).
    std::function<void(Qt::MouseButton, QPoint)> onClosedByOutsideClick;

    // Where a popup of `size` goes for an item at `anchor` on a screen whose free
    // area is `available`: centred under the item, above it when the item sits at
    // the bottom of the screen, and kept inside the screen.
    static QPoint placement(const QRect& anchor, QSize size, const QRect& available);
    // The popup's size for an item at `anchor`: its full size where the screen has
    // room on the item's side, else as tall as that room (its lists scroll), and
    // never taller than the screen's free area.
    static QSize fittedSize(const QRect& anchor, const QRect& available);
    static constexpr int leastHeight = 240;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void setWindowMode(bool windowMode);
    void present();
    void beginClose(bool byOutsideClick);
    void finishClose();

    // The window's size with the footer where it shows.
    QSize windowSize() const;

    QWidget* content_;
    QWidget* footer_;
    QPropertyAnimation* fade_;
    bool windowMode_ = false;
    qreal fadeLevel_ = 1.0;
    bool closing_ = false;
    bool closingByOutsideClick_ = false;
    Qt::MouseButton outsideButton_ = Qt::NoButton;
    QPoint outsidePosition_;
    QElapsedTimer outsideCloseClock_;
};

}  // namespace plumo

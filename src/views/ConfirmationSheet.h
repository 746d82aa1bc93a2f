#pragma once

#include <QWidget>

namespace plumo {

class GlassButton;
class GlassCard;
class LineLimitedLabel;

// A confirmation dialog drawn inside the popup: it dims the popup's window and
// shows a title, a message and its buttons on glass. The popup is a transient
// window that closes when another window takes the pointer, so the dialog lives
// inside it. Escape or a click beside the card dismisses it. The cancel button
// has the keyboard focus at first; Return or Space presses the focused button.
// It deletes itself once it has finished.
class ConfirmationSheet : public QWidget {
    Q_OBJECT
  public:
    enum class Outcome { confirmed, cancelled, dismissed };

    ConfirmationSheet(QWidget* window, const QString& title, const QString& message,
                      const QString& confirmTitle, const QString& cancelTitle);
    GlassButton* confirmButton() const { return confirm_; }
    GlassButton* cancelButton() const { return cancel_; }
    QString title() const;
    QString message() const;
    // Closes with an outcome (as the buttons and Escape do).
    void finish(Outcome outcome);

  signals:
    void finished(plumo::ConfirmationSheet::Outcome outcome);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Tab moves between the card's two buttons only: the dimmed popup takes no keys.
    bool focusNextPrevChild(bool next) override;

  private:
    GlassCard* card_;
    LineLimitedLabel* title_;
    LineLimitedLabel* message_;
    GlassButton* confirm_;
    GlassButton* cancel_;
    bool finished_ = false;
};

}  // namespace plumo

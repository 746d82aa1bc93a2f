#pragma once

#include <QComboBox>

namespace plumo {

// A pop-up menu selector. Entries carry a text value; group titles are shown
// but cannot be chosen. No entry is shown as chosen when the value matches none.
// A closed selector leaves the mouse wheel to the page around it. An entry too
// long for the selector, or for the open list within the popup, is shortened in the
// middle and shows whole in its tooltip.
class PopupSelector : public QComboBox {
    Q_OBJECT
  public:
    explicit PopupSelector(QWidget* parent = nullptr);
    void addGroupTitle(const QString& title);
    void addEntry(const QString& label, const QString& value);
    // What the selector says while it has no entries at all ("No microphone found").
    void setEmptyText(const QString& text);
    // Shows the entry carrying `value`, or none; never reports a choice.
    void showValue(const QString& value);
    QString valueAt(int index) const;
    int indexOfValue(const QString& value) const;
    // The chosen entry's text as it is drawn at the current width.
    QString displayedText() const;
    // The width the text of the chosen entry has inside the frame and padding.
    int textWidth() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Opens the list inside the popup's bounds, as wide as its longest entry where
    // the popup has room, scrolled to the chosen entry.
    void showPopup() override;
    // The width the open list needs to show every entry whole (measured while open).
    int listWidth() const;

  signals:
    // The user chose an entry (also the one already shown).
    void chosen(const QString& value);

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void updateToolTip();
    QString emptyText_;
};

}  // namespace plumo

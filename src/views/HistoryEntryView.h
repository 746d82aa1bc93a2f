#pragma once

#include "core/TranscriptionManager.h"
#include "views/Buttons.h"
#include "views/Labels.h"

#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

class QVariantAnimation;

namespace plumo {

// The card of one history entry: its language in capitals over its text (three
// lines at most). Under the pointer the card gains a light border and shows its
// Copy and Delete buttons; elsewhere the buttons are invisible and take no clicks.
class HistoryEntryView final : public QWidget {
    Q_OBJECT
  public:
    static constexpr int hoverAnimationMs = 120;
    // How long "Copied" shows after Copy.
    static constexpr int copiedMs = 1500;

    HistoryEntryView(TranscriptionEntry entry, std::function<void(const std::string&)> onCopy,
                     std::function<void()> onDelete, bool isHovered = false, qreal actionButtonSize = 22,
                     QWidget* parent = nullptr);

    // The language name shown on the card (before it is put in capitals).
    static std::string languageDisplayName(std::string_view code);

    const TranscriptionEntry& entry() const { return entry_; }
    void setEntry(TranscriptionEntry entry);
    // What the card hands its three-line text: the whole text, or for a long one its
    // beginning, ending in an ellipsis (never seen: it is far past the third line).
    static QString shownBeginning(const std::string& text);
    // What the card's three lines show of a text: its lines that hold something,
    // each without the blanks at its ends, one under the other; empty lines and
    // blanks around the text are left out, so the preview neither starts with a blank
    // nor ends in an ellipsis where nothing of the words was cut.
    static QString preview(const QString& text);
    bool isHovered() const { return hovered_; }
    void setHovered(bool hovered);

    // Actions.
    void copyEntry();
    void deleteEntry();

    GlassButton* copyButton() const { return copyButton_; }
    GlassButton* deleteButton() const { return deleteButton_; }
    // How far the hover look has come: 0 away, 1 under the pointer.
    qreal hoverProgress() const { return progress_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void showEntry();
    void applyProgress(qreal progress);
    // The buttons show under the pointer, and while one of them has the keyboard focus.
    bool buttonsShown() const;
    void updateButtons(bool animated);

    TranscriptionEntry entry_;
    std::function<void(const std::string&)> onCopy_;
    std::function<void()> onDelete_;
    bool hovered_ = false;
    // "Copied" beside the buttons for a moment after Copy.
    QLabel* copied_ = nullptr;
    QTimer* copiedTimer_ = nullptr;
    qreal progress_ = 0;
    QLabel* language_;
    LineLimitedLabel* text_;
    QWidget* actionButtons_;
    GlassButton* copyButton_;
    GlassButton* deleteButton_;
    QVariantAnimation* animation_;
};

}  // namespace plumo

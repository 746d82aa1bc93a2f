#pragma once

#include "views/ConfirmationSheet.h"
#include "views/HistoryEntryView.h"
#include "views/MenuBarViewState.h"
#include "views/RenderScheduler.h"

#include <QLabel>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace plumo {

// The second tab: the stored transcriptions, newest first, as cards under a
// header with the count and "Clear All"; or, with no history, a centred note.
// "Clear All" asks for confirmation in a dialog bound to
// MenuBarViewState::showClearHistoryConfirmation.
class HistoryTab final : public QWidget {
    Q_OBJECT
  public:
    // Cards are built as they scroll into view, this many at a time.
    static constexpr int cardBatch = 8;

    explicit HistoryTab(ViewContext& context, QWidget* parent = nullptr);
    ~HistoryTab() override;

    // Actions.
    void requestClearHistory();
    void clearHistory();
    void deleteHistoryEntry(const QUuid& id);
    void copyToPasteboard(const std::string& text);

    ConfirmationSheet* clearHistoryDialog() const { return dialog_; }
    int builtCardCount() const { return static_cast<int>(cards_.size()); }

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void render();
    void renderList();
    void buildMoreWhenNeeded();
    void presentDialogIfNeeded();
    // After the question, the focus goes back where it was, or somewhere on screen.
    void returnFocus(QWidget* before);

    ViewContext& context_;
    // After a wheel turn, the card under the pointer shows its buttons.
    void hoverCardUnderPointer();
    std::optional<QPoint> wheelPointer_;  // where the last wheel turn over the list was
    QLabel* noHistoryYet_ = nullptr;
    QWidget* emptyHistoryView_;
    QWidget* historyHeader_;
    QLabel* count_;
    QScrollArea* scroll_;
    QVBoxLayout* list_;
    std::vector<HistoryEntryView*> cards_;  // in list order, one per shown entry
    int wantedCards_ = cardBatch;
    QPointer<ConfirmationSheet> dialog_;
    RenderScheduler renderer_;
};

}  // namespace plumo

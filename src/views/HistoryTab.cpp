#include "views/HistoryTab.h"

#include "platform/Clipboard.h"
#include "views/Buttons.h"
#include "views/Labels.h"
#include "views/MenuBarView.h"
#include "views/Style.h"
#include "views/Symbols.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <map>

namespace plumo {

HistoryTab::HistoryTab(ViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), renderer_(context.scheduler, [this] { render(); }) {
    setObjectName(QStringLiteral("HistoryTab"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Why the stored history is not shown whole, above the list or the empty note.
    auto* problem = makeWrappingText(captionFont(), palette::red());
    problem->setObjectName(QStringLiteral("historyProblem"));
    problem->setContentsMargins(14, 0, 14, 8);
    root->addWidget(problem);

    // Empty layout: the note sits in the middle of the tab.
    emptyHistoryView_ = new QWidget;
    emptyHistoryView_->setObjectName(QStringLiteral("emptyHistoryView"));
    auto* empty = new QVBoxLayout(emptyHistoryView_);
    empty->setContentsMargins(0, 0, 0, 0);
    empty->setSpacing(10);
    empty->addStretch(1);
    empty->addWidget(new SymbolView(QStringLiteral("clock"), 34, palette::secondaryText()), 0,
                     Qt::AlignHCenter);
    noHistoryYet_ =
        makeText(QStringLiteral("No history yet"), systemFont(14, QFont::Medium), palette::secondaryText());
    noHistoryYet_->setObjectName(QStringLiteral("noHistoryYet"));
    empty->addWidget(noHistoryYet_, 0, Qt::AlignHCenter);
    empty->addWidget(makeText(QStringLiteral("Your transcriptions will appear here"), captionFont(),
                              palette::secondaryText()),
                     0, Qt::AlignHCenter);
    empty->addStretch(1);
    root->addWidget(emptyHistoryView_, 1);

    // Header: the count, then "Clear All" at the trailing edge.
    historyHeader_ = new QWidget;
    historyHeader_->setObjectName(QStringLiteral("historyHeader"));
    auto* header = new QHBoxLayout(historyHeader_);
    header->setContentsMargins(14, 2, 14, 8);
    count_ = makeText({}, captionFont(), palette::secondaryText());
    count_->setObjectName(QStringLiteral("historyCount"));
    header->addWidget(count_);
    header->addStretch(1);
    auto* clearAll = new GlassButton(GlassButton::Style::glass, GlassButton::ControlSize::small);
    clearAll->setObjectName(QStringLiteral("clearAllButton"));
    clearAll->setLabel(QStringLiteral("trash"), 10, QStringLiteral("Clear All"), captionFont(), 4);
    clearAll->setContentColour(palette::red());
    clearAll->setToolTip(QStringLiteral("Delete all transcription history"));
    connect(clearAll, &QAbstractButton::clicked, this, [this] { requestClearHistory(); });
    header->addWidget(clearAll);
    root->addWidget(historyHeader_);

    auto* listHost = new QWidget;
    listHost->setObjectName(QStringLiteral("historyList"));
    list_ = new QVBoxLayout(listHost);
    list_->setContentsMargins(14, 0, 14, 14);
    list_->setSpacing(8);
    list_->addStretch(1);
    scroll_ = makeScrollArea(listHost);
    scroll_->setObjectName(QStringLiteral("historyScroll"));
    root->addWidget(scroll_, 1);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        buildMoreWhenNeeded();
        hoverCardUnderPointer();
    });
    // The wheel moves the cards under a pointer that stays still, and the toolkit
    // tells no card that the pointer is now over it: the list works it out itself.
    scroll_->viewport()->installEventFilter(this);
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { buildMoreWhenNeeded(); });

    renderer_.observe(context_.transcription);
    renderer_.observe(context_.state);
    render();
}

HistoryTab::~HistoryTab() {
    // The dialog lives on the popup's window; it goes with the tab that asked.
    delete dialog_.data();
}

void HistoryTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each showing (the tab chosen, the popup opened) starts at the newest entries.
    if (!event->spontaneous())
        scroll_->verticalScrollBar()->setValue(0);
    presentDialogIfNeeded();
}

void HistoryTab::render() {
    const auto& problem = context_.transcription.historyProblem();
    auto* problemLine = findChild<LineLimitedLabel*>(QStringLiteral("historyProblem"));
    problemLine->setVisible(problem.has_value());
    problemLine->setFullText(QString::fromStdString(problem.value_or(std::string())));
    const auto& history = context_.transcription.transcriptionHistory();
    const bool empty = history.empty();
    emptyHistoryView_->setVisible(empty);
    // A stored history that could not be read is not "no history".
    noHistoryYet_->setVisible(!problem.has_value());
    historyHeader_->setVisible(!empty);
    scroll_->setVisible(!empty);
    // "1 entry", not "1 entries".
    count_->setText(history.size() == 1
                        ? QStringLiteral("1 entry")
                        : QString::asprintf("%lld entries", static_cast<long long>(history.size())));
    renderList();
    presentDialogIfNeeded();
}

void HistoryTab::renderList() {
    const auto& history = context_.transcription.transcriptionHistory();
    const auto shown =
        std::min<std::size_t>(history.size(), static_cast<std::size_t>(std::max(0, wantedCards_)));

    // Reuse the card of each entry that stays, so that hover and selection survive a
    // change. Ids need not be unique in a stored history: cards with one id are
    // handed out in list order, so every entry has its own card and none is left over.
    std::multimap<QUuid, HistoryEntryView*> unused;
    for (HistoryEntryView* card : cards_) unused.emplace(card->entry().id, card);
    std::vector<HistoryEntryView*> kept;
    kept.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& entry = history[i];
        HistoryEntryView* card = nullptr;
        if (auto found = unused.find(entry.id); found != unused.end()) {
            card = found->second;
            unused.erase(found);
            if (card->entry() != entry)
                card->setEntry(entry);
        } else {
            const QUuid id = entry.id;
            card = new HistoryEntryView(
                entry, [this](const std::string& text) { copyToPasteboard(text); },
                [this, id] { deleteHistoryEntry(id); }, false, 22);
        }
        kept.push_back(card);
        if (list_->indexOf(card) != static_cast<int>(i)) {
            list_->removeWidget(card);
            list_->insertWidget(static_cast<int>(i), card);
        }
    }
    for (auto& [id, card] : unused) {
        list_->removeWidget(card);
        card->hide();
        card->deleteLater();
    }
    cards_ = std::move(kept);
}

void HistoryTab::buildMoreWhenNeeded() {
    const auto total = static_cast<int>(context_.transcription.transcriptionHistory().size());
    if (wantedCards_ >= total)
        return;
    const QScrollBar* bar = scroll_->verticalScrollBar();
    // Build the next cards once the end of the built ones comes near the view.
    if (bar->maximum() - bar->value() > scroll_->viewport()->height() / 2)
        return;
    wantedCards_ += cardBatch;
    renderList();
}

void HistoryTab::presentDialogIfNeeded() {
    const bool wanted = context_.state.showClearHistoryConfirmation();
    if (!wanted) {
        if (dialog_)
            dialog_->finish(ConfirmationSheet::Outcome::dismissed);
        return;
    }
    if (dialog_ || !isVisible())
        return;
    // Where the keyboard's focus goes back to when the question is answered.
    QPointer<QWidget> focusBefore = QApplication::focusWidget();
    dialog_ =
        new ConfirmationSheet(window(), QStringLiteral("Delete all transcription history?"),
                              QStringLiteral("This will permanently remove every entry. This action can't be "
                                             "undone."),
                              QStringLiteral("Delete All"), QStringLiteral("Cancel"));
    dialog_->setObjectName(QStringLiteral("clearHistoryDialog"));
    connect(dialog_, &ConfirmationSheet::finished, this,
            [this, focusBefore](ConfirmationSheet::Outcome outcome) {
                dialog_ = nullptr;
                // Any way of closing the dialog ends the question.
                if (context_.state.showClearHistoryConfirmation())
                    context_.state.showClearHistoryConfirmation.set(false);
                if (outcome == ConfirmationSheet::Outcome::confirmed) {
                    clearHistory();
                    render();  // the empty layout now, so that the focus finds what is on screen
                }
                returnFocus(focusBefore);
            });
}

void HistoryTab::returnFocus(QWidget* before) {
    if (before && before->isVisible() && before->isEnabled()) {
        // "Clear All" after Cancel or Escape, wherever the question was asked from.
        before->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (before && (before->focusPolicy() & Qt::TabFocus)) {
        // The keys asked and the control is gone with the entries ("Delete All"):
        // the focus goes to this tab's button, the nearest control still on screen.
        for (QWidget* ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
            if (auto* root = qobject_cast<MenuBarView*>(ancestor)) {
                root->tabButton(MenuBarViewState::historyTab)->setFocus(Qt::TabFocusReason);
                return;
            }
        }
    }
    // Asked with the pointer: no control takes a focus ring; Tab starts from here.
    setFocus(Qt::OtherFocusReason);
}

bool HistoryTab::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->viewport() && event->type() == QEvent::Wheel)
        wheelPointer_ = static_cast<QWheelEvent*>(event)->globalPosition().toPoint();
    return QWidget::eventFilter(watched, event);
}

void HistoryTab::hoverCardUnderPointer() {
    if (!wheelPointer_)
        return;
    const QPoint inViewport = scroll_->viewport()->mapFromGlobal(*wheelPointer_);
    const bool overList = scroll_->viewport()->rect().contains(inViewport);
    for (HistoryEntryView* card : cards_) {
        const bool under =
            overList && card->isVisible() && card->rect().contains(card->mapFromGlobal(*wheelPointer_));
        card->setHovered(under);
    }
}

void HistoryTab::requestClearHistory() {
    context_.state.showClearHistoryConfirmation.set(true);
}

void HistoryTab::clearHistory() {
    context_.transcription.clearHistory();
}

void HistoryTab::deleteHistoryEntry(const QUuid& id) {
    context_.transcription.deleteHistoryEntry(id);
}

void HistoryTab::copyToPasteboard(const std::string& text) {
    context_.clipboard.clearContents();
    context_.clipboard.setString(text);
}

}  // namespace plumo

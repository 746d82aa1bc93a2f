#include "views/HistoryTab.h"

#include "platform/Clipboard.h"
#include "views/Buttons.h"
#include "views/Labels.h"
#include "views/Style.h"
#include "views/Symbols.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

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
    empty->addWidget(
        makeText(QStringLiteral("No history yet"), systemFont(14, QFont::Medium), palette::secondaryText()),
        0, Qt::AlignHCenter);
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
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { buildMoreWhenNeeded(); });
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

    // Reuse the card of each entry that stays, so that hover and selection survive a change.
    std::map<QUuid, HistoryEntryView*> kept;
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& entry = history[i];
        HistoryEntryView* card = nullptr;
        if (auto found = cards_.find(entry.id); found != cards_.end()) {
            card = found->second;
            cards_.erase(found);
            if (card->entry() != entry)
                card->setEntry(entry);
        } else {
            const QUuid id = entry.id;
            card = new HistoryEntryView(
                entry, [this](const std::string& text) { copyToPasteboard(text); },
                [this, id] { deleteHistoryEntry(id); }, false, 22);
        }
        kept.emplace(entry.id, card);
        list_->removeWidget(card);
        list_->insertWidget(static_cast<int>(i), card);
    }
    for (auto& [id, card] : cards_) {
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
    dialog_ =
        new ConfirmationSheet(window(), QStringLiteral("Delete all transcription history?"),
                              QStringLiteral("This will permanently remove every entry. This action can't be "
                                             "undone."),
                              QStringLiteral("Delete All"), QStringLiteral("Cancel"));
    dialog_->setObjectName(QStringLiteral("clearHistoryDialog"));
    connect(dialog_, &ConfirmationSheet::finished, this, [this](ConfirmationSheet::Outcome outcome) {
        dialog_ = nullptr;
        if (outcome == ConfirmationSheet::Outcome::confirmed)
            clearHistory();
        // Any way of closing the dialog ends the question.
        if (context_.state.showClearHistoryConfirmation())
            context_.state.showClearHistoryConfirmation.set(false);
    });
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

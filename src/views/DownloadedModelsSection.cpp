/*
 * Builds the settings section that lists downloaded speech models, each as a glass row with a
 * size, badges and a trash button, plus a total line and an empty-state note. A RenderScheduler is
 * given render as its callback and observes the transcription manager and the view state. render
 * rebuilds the rows only when the model list or the active model differs from what it last listed.
 * Deletion runs through shared state: a trash button stores the model in modelPendingDeletion,
 * presentAlertIfNeeded opens a ConfirmationSheet for it while the section is visible, and the
 * sheet's answer either deletes the model or clears the pending value, then restores keyboard
 * focus.
 */
#include "views/DownloadedModelsSection.h"

#include "views/Buttons.h"
#include "views/Formatters.h"
#include "views/Glass.h"
#include "views/Indicators.h"
#include "views/Labels.h"
#include "views/SettingsTab.h"
#include "views/Style.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QShowEvent>
#include <QVBoxLayout>

namespace plumo {

// Raw byte counts are summed first and formatted once, so the total is not a sum of rounded
// figures; an empty list reads "Zero KB".
std::string totalDownloadedSize(const std::vector<TranscriptionManager::DownloadedModel>& models) {
    std::int64_t total = 0;
    for (const auto& model : models) total += model.sizeBytes;
    return formatModelSize(total);
}

// The bundled check comes first, so a model that is both bundled and active is explained as
// bundled.
std::string deletionHelpText(const TranscriptionManager::DownloadedModel& model, bool active) {
    if (model.isBundled)
        return "Bundled with the app \u2014 can't be deleted";
    if (active)
        return "Can't delete the active model";
    return "Delete this model";
}

QWidget* downloadedModelsSection(ViewContext& context) {
    return settingsSection(QStringLiteral("Downloaded Models"), new DownloadedModelsSection(context));
}

DownloadedModelsSection::DownloadedModelsSection(ViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), renderer_(context.scheduler, [this] { render(); }) {
    // Holds the focus (without being a Tab stop) when a deletion leaves no button to take it.
    setFocusPolicy(Qt::ClickFocus);
    rows_ = new QWidget;
    rows_->setObjectName(QStringLiteral("modelRows"));
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(6);

    totalRow_ = new QWidget;
    totalRow_->setObjectName(QStringLiteral("totalRow"));
    auto* totalLayout = new QHBoxLayout(totalRow_);
    totalLayout->setContentsMargins(0, 2, 0, 0);
    totalLayout->addWidget(makeText(QStringLiteral("Total"), captionFont(), palette::secondaryText()));
    totalLayout->addStretch(1);
    // The system font's digits share one width, so the total does not shift as it changes.
    total_ = makeText({}, captionFont(), palette::secondaryText());
    total_->setObjectName(QStringLiteral("totalSize"));
    totalLayout->addWidget(total_);

    emptyNote_ = makeCaption(QStringLiteral("No models downloaded yet."));
    emptyNote_->setObjectName(QStringLiteral("noModelsNote"));
    sectionContent(
        {rows_, totalRow_, emptyNote_,
         makeCaption(QStringLiteral("Delete any model you don't use to free up disk space. The active "
                                    "model can't be deleted."))},
        this);

    // Observation starts only after every child widget exists, and render runs once directly so
    // the section is filled before any change arrives.
    renderer_.observe(context_.transcription);
    renderer_.observe(context_.state);
    render();
}

DownloadedModelsSection::~DownloadedModelsSection() {
    // The alert goes with the section; the pending model stays, so the next
    // showing of the page asks again.
    delete alert_.data();
}

// Opens an alert that was requested while the section was hidden, because presentAlertIfNeeded
// opens none on an invisible widget.
void DownloadedModelsSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    presentAlertIfNeeded();
}

void DownloadedModelsSection::render() {
    const auto& models = context_.transcription.downloadedModels();
    const auto& active = context_.transcription.currentModelName();
    // Rows are rebuilt only on the first pass or when the list or the active model changed; any
    // other pass keeps the existing row widgets, including a focused trash button.
    if (!rendered_ || models != listed_ || active != listedActive_) {
        // Each old row is hidden at once so it disappears immediately, and is deleted later so
        // that no event still being delivered to it reaches a destroyed widget.
        while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
            if (QWidget* row = item->widget()) {
                row->hide();
                row->deleteLater();
            }
            // takeAt hands over the layout item, which must be deleted separately from its widget.
            delete item;
        }
        for (const auto& model : models)
            rowsLayout_->addWidget(downloadedModelRow(model, model.name == active));
        listed_ = models;
        listedActive_ = active;
        rendered_ = true;
    }
    rows_->setVisible(!models.empty());
    totalRow_->setVisible(!models.empty());
    emptyNote_->setVisible(models.empty());
    total_->setText(QString::fromStdString(totalDownloadedSize(models)));
    // Each render checks the pending deletion, opening or closing the alert to match it.
    presentAlertIfNeeded();
}

QWidget* DownloadedModelsSection::downloadedModelRow(const TranscriptionManager::DownloadedModel& model,
                                                     bool active) {
    // The active model or a bundled one gets a disabled, dimmed trash button whose tooltip says
    // why.
    const bool deletable = !active && !model.isBundled;
    auto* row = new GlassCard(GlassStyle{10, {}, 0, true});
    row->setObjectName(QStringLiteral("modelRow:") + QString::fromStdString(model.name));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(10);

    // Inactive rows still get a dot of the same size, but transparent, so the names line up across
    // rows.
    auto* dot = new Dot(6, active ? palette::green() : QColor(Qt::transparent));
    dot->setObjectName(QStringLiteral("activeDot"));
    layout->addWidget(dot);

    auto* nameColumn = new QVBoxLayout;
    nameColumn->setSpacing(2);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    // A folder name can be of any length: it is shortened, and shown whole in the tooltip.
    auto* name = new ElidedLabel;
    name->setFont(systemFont(12, QFont::Medium));
    setTextColour(name, palette::primaryText());
    name->setFullText(QString::fromStdString(TranscriptionManager::modelDisplayName(model.name)));
    name->setObjectName(QStringLiteral("modelName"));
    nameRow->addWidget(name);
    if (active) {
        auto* badge = new Badge(QStringLiteral("ACTIVE"), palette::green());
        badge->setObjectName(QStringLiteral("badge"));
        nameRow->addWidget(badge);
    }
    if (model.isBundled) {
        auto* badge = new Badge(QStringLiteral("BUNDLED"), palette::blue());
        badge->setObjectName(QStringLiteral("badge"));
        nameRow->addWidget(badge);
    }
    nameRow->addStretch(1);
    nameColumn->addLayout(nameRow);
    auto* size = makeText(QString::fromStdString(formatModelSize(model.sizeBytes)), systemFont(10),
                          palette::secondaryText());
    size->setObjectName(QStringLiteral("modelSize"));
    nameColumn->addWidget(size);
    layout->addLayout(nameColumn, 1);

    auto* trash = new GlassButton(GlassButton::Style::plain);
    trash->setObjectName(QStringLiteral("trashButton"));
    trash->setLabel(QStringLiteral("trash"), 11, {}, systemFont(11), 0);
    // For a non-deletable model the colour keeps 40% of its alpha (1.0 becomes 0.4), and the
    // button is drawn at half opacity on top of that.
    QColor dimmed = palette::secondaryText();
    dimmed.setAlphaF(dimmed.alphaF() * 0.4f);
    trash->setContentColour(deletable ? palette::red() : dimmed);
    trash->setGlassBacking(true);
    trash->setCornerRadius(6);
    trash->setFixedContentSize(QSize(24, 24));
    trash->setOpacity(deletable ? 1.0 : 0.5);
    trash->setEnabled(deletable);
    trash->setToolTip(QString::fromStdString(deletionHelpText(model, active)));
    // The model is captured by value, so a click requests deletion of the row's own copy even
    // after listed_ changes.
    connect(trash, &QAbstractButton::clicked, this, [this, model] { requestModelDeletion(model); });
    layout->addWidget(trash);
    return row;
}

// Called from render and showEvent. With nothing pending, any open alert is closed as dismissed.
// With a model pending, an alert opens only if none is open and the section is visible, so a
// pending deletion waits until the page shows.
void DownloadedModelsSection::presentAlertIfNeeded() {
    const auto& pending = context_.state.modelPendingDeletion();
    if (!pending) {
        if (alert_)
            alert_->finish(ConfirmationSheet::Outcome::dismissed);
        return;
    }
    if (alert_ || !isVisible())
        return;
    const auto model = *pending;
    // Where the keyboard's focus goes back to when the question is answered.
    QPointer<QWidget> focusBefore = QApplication::focusWidget();
    // The sheet is parented to the top-level window rather than to this section, so it dims the
    // whole window.
    alert_ = new ConfirmationSheet(
        window(),
        QStringLiteral("Delete %1 model?")
            .arg(QString::fromStdString(TranscriptionManager::modelDisplayName(model.name))),
        QStringLiteral("This will free up %1. You can re-download the model later from the picker above.")
            .arg(QString::fromStdString(formatModelSize(model.sizeBytes))),
        QStringLiteral("Delete"), QStringLiteral("Cancel"));
    alert_->setObjectName(QStringLiteral("deleteModelAlert"));
    connect(alert_, &ConfirmationSheet::finished, this,
            [this, model, focusBefore](ConfirmationSheet::Outcome outcome) {
                // Cleared first, so that a render from here on neither finishes this sheet again
                // nor counts it as still open.
                alert_ = nullptr;
                // Focus is later moved to a neighbouring row only when a trash button held the
                // focus as the alert opened.
                const bool byKeyboard =
                    focusBefore && focusBefore->objectName() == QStringLiteral("trashButton");
                if (outcome == ConfirmationSheet::Outcome::confirmed) {
                    // The index is read before the deletion, while listed_ still holds the model;
                    // it is -1 if the model is absent.
                    const int row = rowIndex(model.name);
                    confirmModelDeletion(model);
                    // The button that asked went with its row: the focus moves to the
                    // nearest row's, as in History, not out of the page.
                    if (byKeyboard) {
                        // Rendering now rebuilds the rows without the deleted model, so the queued
                        // call counts the new rows.
                        render();
                        // The new rows show on the next turn of the event loop.
                        QMetaObject::invokeMethod(
                            this, [this, row] { focusNearestRow(row); }, Qt::QueuedConnection);
                    }
                } else {
                    // Both Cancel and dismissal land here and clear the pending model.
                    cancelModelDeletion();
                    if (focusBefore)
                        focusBefore->setFocus(Qt::OtherFocusReason);
                }
            });
}

// Gives the position in the last rendered list, or -1 when the name is not there.
int DownloadedModelsSection::rowIndex(const std::string& name) const {
    for (std::size_t i = 0; i < listed_.size(); ++i) {
        if (listed_[i].name == name)
            return static_cast<int>(i);
    }
    return -1;
}

void DownloadedModelsSection::focusNearestRow(int row) {
    // The row that took its place, else the ones above; a trash button that cannot be
    // pressed takes no focus, so the one row's card holds it then.
    const int count = rowsLayout_->count();
    QWidget* nearest = nullptr;
    // Starts at the removed row's index, clamped to the last row, and walks upward. For example,
    // deleting row 2 of 4 leaves 3 rows, so indexes 2, 1 and 0 are tried in turn. With -1 or an
    // empty layout the loop does not run.
    for (int i = std::min(row, count - 1); i >= 0 && !nearest; --i) {
        QWidget* rowWidget = rowsLayout_->itemAt(i)->widget();
        // A non-widget item gives a null row; the button is found by the object name that
        // downloadedModelRow sets.
        auto* trash = rowWidget ? rowWidget->findChild<QWidget*>(QStringLiteral("trashButton")) : nullptr;
        if (trash && trash->isEnabled())
            nearest = trash;
    }
    if (nearest) {
        nearest->setFocus(Qt::TabFocusReason);
    } else {
        // Nothing left to delete: Tab goes on from this section.
        setFocus(Qt::OtherFocusReason);
    }
}

void DownloadedModelsSection::requestModelDeletion(const TranscriptionManager::DownloadedModel& model) {
    // Only records the model; the alert opens when presentAlertIfNeeded next runs.
    context_.state.modelPendingDeletion.set(model);
}

void DownloadedModelsSection::confirmModelDeletion(const TranscriptionManager::DownloadedModel& model) {
    // The model is deleted before the pending value is cleared. If an alert were still open, the
    // next render would finish it as dismissed.
    context_.transcription.deleteModel(model.name);
    context_.state.modelPendingDeletion.set(std::nullopt);
}

void DownloadedModelsSection::cancelModelDeletion() {
    // The state is cleared only when something is pending, so a cancel with nothing pending writes
    // nothing.
    if (context_.state.modelPendingDeletion())
        context_.state.modelPendingDeletion.set(std::nullopt);
}

}  // namespace plumo

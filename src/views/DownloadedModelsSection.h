#pragma once

#include "core/TranscriptionManager.h"
#include "views/ConfirmationSheet.h"
#include "views/MenuBarViewState.h"
#include "views/RenderScheduler.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

class QVBoxLayout;

namespace plumo {

// The "Downloaded Models" section: its card and the delete-model alert, which is
// open exactly while MenuBarViewState::modelPendingDeletion holds a model.
QWidget* downloadedModelsSection(ViewContext& context);

// The total size of the listed models as a byte count.
std::string totalDownloadedSize(const std::vector<TranscriptionManager::DownloadedModel>& models);
// Why a row's trash button is or is not offered.
std::string deletionHelpText(const TranscriptionManager::DownloadedModel& model, bool active);

class DownloadedModelsSection final : public QWidget {
    Q_OBJECT
  public:
    explicit DownloadedModelsSection(ViewContext& context, QWidget* parent = nullptr);
    ~DownloadedModelsSection() override;

    // Actions.
    void requestModelDeletion(const TranscriptionManager::DownloadedModel& model);
    void confirmModelDeletion(const TranscriptionManager::DownloadedModel& model);
    void cancelModelDeletion();

    ConfirmationSheet* deleteModelAlert() const { return alert_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    int rowIndex(const std::string& name) const;
    void focusNearestRow(int row);
    void render();
    void presentAlertIfNeeded();
    QWidget* downloadedModelRow(const TranscriptionManager::DownloadedModel& model, bool active);

    ViewContext& context_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
    QWidget* totalRow_;
    QLabel* total_;
    QLabel* emptyNote_;
    std::vector<TranscriptionManager::DownloadedModel> listed_;
    std::string listedActive_;
    bool rendered_ = false;
    QPointer<ConfirmationSheet> alert_;
    RenderScheduler renderer_;
};

}  // namespace plumo

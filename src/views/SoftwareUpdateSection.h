#pragma once

#include "update/UpdateManager.h"
#include "views/Buttons.h"
#include "views/Indicators.h"
#include "views/Labels.h"
#include "views/MenuBarViewState.h"
#include "views/RenderScheduler.h"

#include <QLabel>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <optional>
#include <string>

namespace plumo {

QWidget* softwareUpdateSectionContent(ViewContext& context);

// How long ago a moment was: "just now" under a minute (or in the future),
// else a phrase in whole words such as "2 hours ago".
std::string relativeTimeString(std::chrono::system_clock::time_point moment,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The state of the update check, "Check Now", the release notes and the
// download button of an available update, and when the last check ended.
class SoftwareUpdateSection final : public QWidget {
    Q_OBJECT
  public:
    explicit SoftwareUpdateSection(ViewContext& context, QWidget* parent = nullptr);

    // Actions.
    void checkNow();
    void downloadUpdate();

  private:
    void render();
    ViewContext& context_;
    Dot* dot_;
    Spinner* spinner_;
    LineLimitedLabel* title_;
    LineLimitedLabel* subtitle_;
    GlassButton* checkButton_;
    LineLimitedLabel* releaseNotes_;
    GlassButton* downloadButton_;
    LineLimitedLabel* openFailed_;
    QLabel* lastChecked_;
    // The download link that no handler opened, if any.
    std::optional<QUrl> failedLink_;
    RenderScheduler renderer_;
};

}  // namespace plumo

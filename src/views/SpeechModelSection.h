#pragma once

#include "core/TranscriptionManager.h"
#include "views/Indicators.h"
#include "views/Labels.h"
#include "views/MenuBarViewState.h"
#include "views/PopupSelector.h"
#include "views/RenderScheduler.h"

#include <QLabel>
#include <QWidget>

#include <string>

namespace plumo {

// The status text for a model state ("Ready", "Loading model…", "Failed: ..."); while
// the model downloads, with how much of it has arrived ("Downloading model… 45 of 151 MB";
// `steadyWidth` keeps that as wide whatever its digits, for a centred text).
std::string modelStatusText(const TranscriptionManager::ModelState& state, const DownloadAmount& amount = {},
                            bool steadyWidth = false);

// The size the picker gives a model: what it measures on disk once downloaded, the
// download's whole while it downloads, else the catalogue's figure for what the hub
// holds; always in formatModelSize's words.
std::string modelSizeText(const TranscriptionManager& manager, std::string_view identifier);

QWidget* speechModelSectionContent(ViewContext& context);

// The model picker, the state of the current model and the notes below them.
class SpeechModelSection final : public QWidget {
    Q_OBJECT
  public:
    explicit SpeechModelSection(ViewContext& context, QWidget* parent = nullptr);

    // The picker's action: switches to the model in a main-thread task and returns at once.
    void selectModel(const std::string& identifier);

  private:
    void render();
    ViewContext& context_;
    PopupSelector* picker_;
    Dot* dot_;
    Spinner* spinner_;
    LineLimitedLabel* status_;
    QLabel* loadingNote_;
    RenderScheduler renderer_;
};

}  // namespace plumo

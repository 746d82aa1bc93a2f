#pragma once

#include "views/Buttons.h"
#include "views/Glass.h"
#include "views/Indicators.h"
#include "views/Labels.h"
#include "views/MenuBarViewState.h"
#include "views/PopupSelector.h"
#include "views/RenderScheduler.h"

#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <string>

namespace plumo {

// The first tab: the language picker (multilingual models only), the
// Accessibility warning, the record button with its hint, and the card with the
// last transcription, its copy button and the error line. The popup's root
// gives it its padding; its blocks are stacked 12 apart.
class TranscribeTab final : public QWidget {
    Q_OBJECT
  public:
    explicit TranscribeTab(ViewContext& context, QWidget* parent = nullptr);

    // Actions.
    void toggleRecording();
    void copyDisplayedText();
    void openAccessibilityPrivacyPane();

    // liveText while recording, else the last transcription.
    std::string displayedText() const;

    // How long "Copied" shows after Copy.
    static constexpr int copiedMs = 1500;
    // What the note says while a dictation waits on the clipboard.
    static constexpr const char* pasteHeldBackText = "Copied \u2014 paste it with Ctrl+V";

  private:
    void render();

    ViewContext& context_;
    QWidget* languagePicker_;
    PopupSelector* languageSelector_;
    GlassCard* accessibilityWarningCard_;
    QWidget* keyboardSymbol_;
    QLabel* warningTitle_;
    QLabel* warningText_;
    GlassButton* settingsButton_;
    GlassButton* recordButton_;
    QLabel* recordHint_;
    GlassButton* copyButton_;
    // "Copied" for a moment after Copy, or the note that a dictation waits on the clipboard.
    QLabel* copyNotice_;
    QTimer* copiedTimer_;
    QLabel* transcriptionText_;
    LineLimitedLabel* errorLine_;
    RenderScheduler renderer_;
};

}  // namespace plumo

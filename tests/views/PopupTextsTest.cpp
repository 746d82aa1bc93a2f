/*
 * Checks that each fixed caption and tooltip of the popup's transcribe, history and settings tabs
 * appears word for word once the tab is put in the state that shows it. Each case drives a fresh
 * ViewHarness through its setup lambda. It then gathers the full text of every visible label on
 * the tab page and the tooltip of every widget visible within that page, and requires each
 * expected string to be among them. Only presence is checked: extra strings, order and count do
 * not matter.
 */
#include "ViewHarness.h"
#include "views/Labels.h"

#include <gtest/gtest.h>

#include <functional>

namespace plumo::test {
namespace {

using Model = TranscriptionManager::DownloadedModel;
using ModelState = TranscriptionManager::ModelState;

// The whole text a label holds, also when it wraps or shortens what it draws.
QString wholeText(QLabel* label) {
    // LineLimitedLabel and ElidedLabel can draw fewer characters than they hold, so their
    // fullText() is used; a label of any other kind falls through to text().
    if (auto* wrapping = qobject_cast<LineLimitedLabel*>(label))
        return wrapping->fullText();
    if (auto* elided = qobject_cast<ElidedLabel*>(label))
        return elided->fullText();
    return label->text();
}

// Only labels visible right now are collected, so a caption that belongs to a hidden state cannot
// satisfy a case.
QStringList shownTexts(ViewHarness& h) {
    QStringList texts;
    for (auto* label : h.view->tabPage()->findChildren<QLabel*>()) {
        if (label->isVisible())
            texts << wholeText(label);
    }
    return texts;
}

QStringList toolTips(ViewHarness& h) {
    QStringList tips;
    // isVisibleTo(tabPage) counts a widget that would show along with the page, whether or not the
    // page's window is on screen; widgets with an empty tooltip are dropped.
    for (auto* widget : h.view->tabPage()->findChildren<QWidget*>()) {
        if (widget->isVisibleTo(h.view->tabPage()) && !widget->toolTip().isEmpty())
            tips << widget->toolTip();
    }
    return tips;
}

// The fixed texts of the popup's tabs, each in the state that shows it.
TEST(PopupTexts, FixedTextsAndToolTipsShowAsWritten) {
    struct Case {
        const char* state;
        std::function<void(ViewHarness&)> show;
        QStringList texts;
        QStringList tips;
    };
    // Some setups publish values before show<...>(), while others show the tab first and then call
    // settle() so the tab's response to the change is processed before texts are collected.
    const Case cases[] = {
        {"Transcribe without Accessibility access",
         [](ViewHarness& h) {
             h.accessibility.trusted = false;
             h.manager().currentModelName.set("openai_whisper-base");
             h.manager().transcribedText.set("words");
             h.show<TranscribeTab>();
         },
         {"LANGUAGE", "Accessibility Access Required",
          "Plumo uses Accessibility to provide hands-free text input for people who cannot type or prefer "
          "not to type. When you finish recording, Plumo automatically inserts the transcribed text into "
          "the active text field.",
          "TRANSCRIPTION"},
         {"Copy to clipboard"}},
        {"History, empty",
         [](ViewHarness& h) { h.show<HistoryTab>(); },
         {"No history yet", "Your transcriptions will appear here"},
         {}},
        {"History with an entry",
         [](ViewHarness& h) {
             h.manager().transcriptionHistory.set({historyEntry("words")});
             h.show<HistoryTab>();
         },
         {"words"},
         {"Delete all transcription history", "Copy", "Delete"}},
        {"Settings, no models, loading",
         [](ViewHarness& h) {
             h.show<SettingsTab>();
             h.manager().downloadedModels.set({});
             h.manager().modelState.set(ModelState::loading());
             h.settle();
         },
         {"No models downloaded yet.",
          "Delete any model you don't use to free up disk space. The active model can't be deleted.",
          "Large models can take a few seconds to initialize.", "Loading model\u2026",
          "Copies transcribed text to clipboard and pastes it into the active text field automatically.",
          "Plumo is built on these open-source projects:"},
         {}},
        {"Settings with models",
         [](ViewHarness& h) {
             h.show<SettingsTab>();
             h.manager().downloadedModels.set({Model{"openai_whisper-tiny.en", 1000, true},
                                               Model{"openai_whisper-base", 1000, false},
                                               Model{"openai_whisper-small", 1000, false}});
             h.manager().currentModelName.set("openai_whisper-small");
             h.settle();
         },
         {"Total", "ACTIVE", "BUNDLED"},
         {"Bundled with the app \u2014 can't be deleted", "Delete this model",
          "Can't delete the active model"}},
    };
    // Each case builds its own harness, so no widget or published value carries over from one case
    // to the next; SCOPED_TRACE puts the state name into any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        ViewHarness h;
        c.show(h);
        const QStringList texts = shownTexts(h);
        // Membership rather than equality, because the tab may show further labels besides the
        // expected ones.
        for (const auto& text : c.texts)
            EXPECT_TRUE(texts.contains(text)) << "missing text: " << text.toStdString();
        const QStringList tips = toolTips(h);
        for (const auto& tip : c.tips)
            EXPECT_TRUE(tips.contains(tip)) << "missing tooltip: " << tip.toStdString();
    }
}

}  // namespace
}  // namespace plumo::test

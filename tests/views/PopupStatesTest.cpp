// The popup between the states the user starts from and ends in: the first
// download of a model, a recording being transcribed, the read-only text.

#include "ViewHarness.h"

#include "views/Buttons.h"
#include "views/Labels.h"

#include <gtest/gtest.h>

#include <QToolTip>

#include <cmath>

namespace plumo::test {
namespace {

using ModelState = TranscriptionManager::ModelState;

bool shown(ViewHarness& h, const char* name) {
    QWidget* widget = h.find(QString::fromLatin1(name));
    return widget && widget->isVisible();
}

// While the model downloads, the Transcribe tab says so where an error would show;
// a start refused meanwhile adds nothing red, and once the model is ready no
// "not ready" line is left behind.
TEST(States, TheModelsDownloadShowsOnTheTranscribeTabAndNoStaleRefusalStays) {
    ViewHarness h(ViewHarness::Model::ready);
    h.managers.speechEngines.holdCreations = true;
    Task task = h.manager().switchModel("openai_whisper-base");  // not on disk: downloaded
    h.show<TranscribeTab>();
    ASSERT_EQ(h.manager().modelState(), ModelState::downloading());
    EXPECT_TRUE(shown(h, "modelProgress"));
    EXPECT_EQ(h.find<QLabel>(QStringLiteral("modelProgressText"))->text(),
              QStringLiteral("Downloading model..."));
    EXPECT_FALSE(shown(h, "errorLine"));

    QTest::mouseClick(h.find(QStringLiteral("recordButton")), Qt::LeftButton);
    h.settle();
    EXPECT_EQ(h.manager().errorMessage(), TranscriptionManager::modelNotReadyMessage);
    EXPECT_FALSE(shown(h, "errorLine")) << "the refusal repeats what the progress line says";
    EXPECT_TRUE(shown(h, "modelProgress"));
    h.screenshot(QStringLiteral("popup-transcribe-downloading"));

    h.managers.speechEngines.releaseAll();
    h.settle();
    ASSERT_EQ(h.manager().modelState(), ModelState::ready());
    EXPECT_FALSE(shown(h, "modelProgress"));
    EXPECT_FALSE(shown(h, "errorLine"));
    EXPECT_EQ(h.manager().errorMessage(), std::nullopt);
}

// A recording's end shows on the record button until its text has arrived.
TEST(States, TheRecordButtonShowsTranscribingUntilTheTextArrives) {
    ViewHarness h(ViewHarness::Model::ready);
    auto& engine = *h.managers.speechEngines.created.back();
    engine.holdAnswers = true;
    h.show<TranscribeTab>();
    auto* record = h.find<GlassButton>(QStringLiteral("recordButton"));

    QTest::mouseClick(record, Qt::LeftButton);
    h.settle();
    std::vector<float> speech(8000);
    for (std::size_t i = 0; i < speech.size(); ++i)
        speech[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    h.managers.capture(speech);
    QTest::mouseClick(record, Qt::LeftButton);
    h.managers.drain();
    h.settle();
    ASSERT_EQ(engine.pending.size(), 1u);
    EXPECT_EQ(record->title(), QStringLiteral("Transcribing\u2026"));
    EXPECT_TRUE(record->isBusy());
    h.screenshot(QStringLiteral("popup-transcribe-transcribing"));

    engine.pending[0].resolve(
        FakeSpeechEngine::Answer(std::vector<SpeechEngineResult>{{"Hello there.", "en"}}));
    h.settle();
    EXPECT_EQ(record->title(), QStringLiteral("Start Recording"));
    EXPECT_FALSE(record->isBusy());
    EXPECT_EQ(record->symbol(), QStringLiteral("mic.circle.fill"));
}

// The transcription can be selected and copied but not edited: a click in it
// shows no blinking text caret.
TEST(States, TheTranscriptionTextShowsNoCaretAfterAClick) {
    ViewHarness h(ViewHarness::Model::ready);
    h.manager().transcribedText.set("Words to select and copy.");
    h.show<TranscribeTab>();
    auto* text = h.find<QLabel>(QStringLiteral("transcriptionText"));
    QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(40, 20));
    h.settle();
    const int flash = QApplication::cursorFlashTime();
    std::vector<QImage> looks;
    for (int i = 0; i < 3; ++i) {
        looks.push_back(text->grab().toImage());
        QTest::qWait(flash / 2 + 20);
    }
    EXPECT_TRUE(looks[0] == looks[1] && looks[1] == looks[2]) << "a caret blinks in the read-only text";
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// A tooltip of the popup is drawn in its dark look, not the desktop's light yellow.
TEST(States, TooltipsTakeThePopupsDarkLook) {
    ViewHarness h(ViewHarness::Model::ready);
    h.manager().transcribedText.set("Words.");
    h.show<TranscribeTab>();
    auto* copy = h.find(QStringLiteral("copyButton"));
    QToolTip::showText(copy->mapToGlobal(copy->rect().center()), copy->toolTip(), copy);
    h.settle();
    QWidget* tip = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->inherits("QTipLabel") && w->isVisible())
            tip = w;
    }
    ASSERT_NE(tip, nullptr);
    const QImage look = tip->grab().toImage();
    EXPECT_LT(qGray(look.pixel(look.width() / 2, 2)), 80) << "a light tooltip";
    ViewHarness::save(look, QStringLiteral("tooltip-copy"));
    QToolTip::hideText();
}

TEST(States, WithoutACompositorNoEmptyStripSitsAboveTheTabs) {
    // The test platform has no compositor, as a plain X desktop.
    ViewHarness h;
    h.show<TranscribeTab>();
    const auto tabs = h.frame->findChildren<TabButton*>();
    ASSERT_EQ(tabs.size(), 3);
    QRect bar;
    for (const TabButton* tab : tabs) bar |= QRect(tab->mapTo(h.frame.get(), QPoint(0, 0)), tab->size());
    EXPECT_EQ(bar.top(), bar.left()) << "as far from the top as from the left";
    EXPECT_EQ(h.frame->width() - 1 - bar.right(), bar.left()) << "and from the right";
    h.screenshot(QStringLiteral("popup-top-without-compositor"));
    // Where a compositor draws the frame, the header row stays.
    EXPECT_EQ(MenuBarView::headerHeight(true), 12);
}

}  // namespace
}  // namespace plumo::test
